/*
 * Turns names from callers into files of one folder: a name is cleaned, then it and numbered
 * variants of it are created exclusively until one is new. What a reservation hands back is the
 * path of an empty file already on disk, for the caller to fill. Removal first resolves the path
 * and checks that it lies in the folder, and two converters switch paths between absolute and
 * relative to the data folder. The folder must exist before a reservation: creating the store
 * makes it and clearing remakes it. The instance pointer is the state shared between threads; the
 * store itself is taken as const, so reservations need no lock.
 */
#include "phone/im/attach/im_attachment_store.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/hash/hex.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/qz_rand.h"
#include "base/qzc/wc/convert_utf.h"
#include "phone/common/datafolder/data_folder.h"

namespace {

// UTF-8 takes at most four bytes for a character, so a path of PATH_CHARS characters fits as text.
constexpr size_t TEXT_MAX = PATH_CHARS * 4;

bool forbidden(unsigned char c) {
  // strchr also finds the terminator, so 0 would count as forbidden; the caller's loop ends before
  // it gets here. Bytes above 0x7F pass, as utf8_sequence judges those.
  return (c >= 0x01 && c <= 0x1F) || c == 0x7F || strchr("\"*/:<>?\\|", c) != nullptr;
}

// Bytes of the valid UTF-8 sequence at s (0 when it is not one).
size_t utf8_sequence(const unsigned char *s) {
  // The lead byte gives the length. ASCII yields 0 as well, so callers handle bytes below 0x80
  // themselves; a stray continuation byte (0x80 to 0xBF) and 0xF5 upwards cannot start a
  // character.
  size_t n = s[0] < 0xC0 ? 0 : s[0] < 0xE0 ? 2 : s[0] < 0xF0 ? 3 : s[0] < 0xF5 ? 4 : 0;
  // Stops at the first byte that does not continue the character, the terminator included, so a
  // character cut off at the end of the string is not read past: for e2 82 00 the 0 ends it.
  for (size_t i = 1; i < n; i++)
    if ((s[i] & 0xC0) != 0x80) return 0;
  // The right shape is not enough: c0 af has it, but is an overlong form of "/", which the
  // legality check turns down.
  return n && qz_isLegalUTF8Sequence(s, s + n) ? n : 0;
}

// A name that is one entry of a folder, never the folder or its parent.
bool single_name(const char *name) {
  return *name && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && !strchr(name, '/');
}

// 0, 23 when the name is taken, else 10. Creating exclusively makes the
// existence test and the reservation one step.
error_code create_exclusive(const path *folder, const char *name) {
  char dir[TEXT_MAX];
  path_cstr(folder, dir, sizeof dir);
  // The file is created relative to this descriptor, so the name lands in the folder opened here
  // even if its path is renamed meanwhile. O_NOFOLLOW makes the open fail when the folder's last
  // component is a link.
  int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return ERROR_IO;
  // With O_CREAT and O_EXCL the call fails on whatever already has the name, a dangling link
  // included.
  int fd = openat(dfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // close may overwrite errno, and the result below depends on it.
  int saved = errno;
  close(dfd);
  if (fd < 0) return saved == EEXIST ? ERROR_ALREADY_EXISTS : ERROR_IO;
  // The empty file left on disk is the reservation; the caller opens it again by its path.
  close(fd);
  return ERROR_SUCCESS;
}

// A path as text for the log.
struct path_text {
  char t[TEXT_MAX];
};
// Returned by value, so that shown(p).t in a log call lives until that call ends. The pointer must
// not be kept longer.
path_text shown(const path *p) {
  path_text out;
  path_cstr(p, out.t, sizeof out.t);
  return out;
}

bool data_folder(path *out) { return path_init_base_dir(out); }

// Called by nftw in im_attachment_store_clear. A value other than 0 stops the walk and becomes
// nftw's result. remove() deletes a folder only when it is empty, hence the children-first order
// there.
int remove_entry(const char *file, const struct stat *, int, struct FTW *) { return remove(file) == 0 ? 0 : -1; }

// The release store pairs with the acquire load: a thread that sees the pointer also sees the
// folder path written before it was published.
std::atomic<im_attachment_store *> instance;

}  // namespace

im_attachment_store *im_attachment_store_get() { return instance.load(std::memory_order_acquire); }

void im_attachment_store_set_instance(im_attachment_store *store) { instance.store(store, std::memory_order_release); }

error_code im_attachment_store_create(im_attachment_store **out) {
  *out = nullptr;
  path folder;
  // The result when data_folder fails, since the condition then stops before path_append_c can
  // overwrite it.
  error_code err = ERROR_NOT_FOUND;
  if (!data_folder(&folder) || (err = path_append_c(&folder, "store")) != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_IM, "Failed to construct store path, err = %p{error}", &err);
    return err;
  }
  // A folder that exists is used as it is, so files from an earlier run stay.
  if (!path_dir_exists(&folder) && (err = path_makedirs(&folder)) != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_IM, "Failed to make store directory, err = %p{error}", &err);
    return err;
  }
  auto *store = static_cast<im_attachment_store *>(small_alloc(sizeof(im_attachment_store)));
  if (!store) return ERROR_OUT_OF_MEMORY;
  // small_alloc gives raw memory and no constructor runs; this fills the struct's one member. The
  // caller owns the store and gives it back through im_attachment_store_destroy.
  path_init_clone(&store->folder, &folder);
  QZ_INFO(DEBUG_IM, "IM attachment store created: %s", shown(&store->folder).t);
  *out = store;
  return ERROR_SUCCESS;
}

// Frees the struct alone: the folder and its files stay on disk, and the pointer given to
// im_attachment_store_set_instance is not reset.
void im_attachment_store_destroy(im_attachment_store *store) { small_free(store); }

namespace {

// The bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E,
// U+2066 to U+2069): kept, they make "\u202etxt.exe" show as "exe.txt".
bool bidi_control(const unsigned char *s, size_t n) {
  if (n == 2) return s[0] == 0xd8 && s[1] == 0x9c;
  if (n != 3 || s[0] != 0xe2) return false;
  // After e2, a second byte 80 covers U+2000 to U+203F and 81 covers U+2040 to U+207F: U+202E is
  // e2 80 ae and U+2069 is e2 81 a9.
  return (s[1] == 0x80 && (s[2] == 0x8e || s[2] == 0x8f || (s[2] >= 0xaa && s[2] <= 0xae))) ||
         (s[1] == 0x81 && s[2] >= 0xa6 && s[2] <= 0xa9);
}

}  // namespace

// Goes through the name one character at a time: valid ones are copied whole, bidirectional
// controls dropped, and each forbidden or invalid byte becomes "_", so "a:b?.txt" gives
// "a_b_.txt". When the name does not fit, a buffer of two bytes or more still holds a terminated
// beginning of it.
error_code im_attachment_store_sanitise_filename(const char *name, char *buffer, size_t size) {
  if (size == 0) return ERROR_TRUNCATED;
  const auto *s = reinterpret_cast<const unsigned char *>(name);
  size_t put = 0;
  error_code err = ERROR_SUCCESS;
  while (*s) {
    // 1 for ASCII, 0 for a byte that starts no valid character, else the character's length.
    size_t n = *s < 0x80 ? 1 : utf8_sequence(s);
    if (bidi_control(s, n)) {
      s += n;
      continue;
    }
    // One byte is held back for the terminator, and an invalid byte counts as the one underscore
    // it becomes. Checking the whole character before writing keeps it from being split: with 256
    // bytes, 255 letters fit and the 256th truncates.
    if (put + (n ? n : 1) > size - 1) {
      err = ERROR_TRUNCATED;
      break;
    }
    if (n == 1 && !forbidden(*s)) {
      buffer[put++] = static_cast<char>(*s);
    } else if (n > 1) {
      memcpy(buffer + put, s, n);
      put += n;
    } else {
      // Only one byte is consumed, so the one after an invalid byte is judged anew: ff c3 "("
      // becomes "__(". With n left at 0 the loop would never advance.
      buffer[put++] = '_';
      n = 1;
    }
    s += n;
  }
  buffer[put] = 0;
  // The folder itself and its parent are no file names.
  if (put == 0 || strcmp(buffer, ".") == 0 || strcmp(buffer, "..") == 0) {
    // One byte holds just the terminator, not the underscore.
    if (size < 2) return ERROR_TRUNCATED;
    strcpy(buffer, "_");
  }
  return err;
}

// Puts "(n)" before the last dot: with 1, "archive.tar.gz" becomes "archive.tar(1).gz", ".profile"
// becomes "(1).profile", and "README", without a dot, "README(1)".
error_code im_attachment_store_permute_filename(const char *name, unsigned n, char *buffer, size_t size) {
  const char *dot = strrchr(name, '.');
  int stem = static_cast<int>(dot ? dot - name : static_cast<ptrdiff_t>(strlen(name)));
  int len = snprintf(buffer, size, "%.*s(%u)%s", stem, name, n, dot ? dot : "");
  if (len < 0) return ERROR_UNKNOWN;
  // snprintf returns the length the whole text needs, without its terminator, so a length equal to
  // size has already lost a character.
  return static_cast<size_t>(len) >= size ? ERROR_TRUNCATED : ERROR_SUCCESS;
}

// Names the file by 128 random bits in hex. A null extension adds nothing, while an empty one is
// sanitised to "_" and gives a name ending in "._".
error_code im_attachment_store_reserve_rand(const im_attachment_store *store, const char *extension, path *out) {
  path_init_empty(out);
  char ext[IM_STORE_EXTENSION_MAX + 1] = "";
  if (extension) {
    char cut[IM_STORE_EXTENSION_MAX + 1];
    // Cut to 16 bytes before cleaning, so the cleaned text is sure to fit ext and the sanitiser's
    // result needs no check.
    snprintf(cut, sizeof cut, "%s", extension);
    // The cut may split a character, and the text is the caller's: both
    // become plain bytes of a name that stays inside the store.
    im_attachment_store_sanitise_filename(cut, ext, sizeof ext);
  }
  int iterations = 0;
  for (;;) {
    uint32_t words[4];
    for (uint32_t &w : words) w = system_rand32();
    // 32 hex digits, a dot, up to 16 bytes of extension and the terminator: 50 bytes.
    char name[2 * sizeof words + 2 + IM_STORE_EXTENSION_MAX];
    binary_to_hex_string(name, 2 * sizeof words + 1, words, sizeof words);
    if (extension) {
      size_t len = strlen(name);
      int added = snprintf(name + len, sizeof name - len, ".%s", ext);
      if (added < 0) {
        QZ_WARN(DEBUG_IM, "Failed to append extension to random file name");
        return ERROR_UNKNOWN;
      }
    }
    // Started again from the folder in each round, as the append changes the path in place.
    path_init_clone(out, &store->folder);
    error_code err = path_append_c(out, name);
    if (err != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_IM, "Failed to generate reserved path in store %s, err = %p{error}", shown(&store->folder).t,
              &err);
      return err;
    }
    iterations++;
    err = create_exclusive(&store->folder, name);
    // A taken name is the one failure worth another round; something like a missing folder would
    // fail the same way forever.
    if (err == ERROR_ALREADY_EXISTS) continue;
    if (err != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_IM, "Failed to reserve %s", shown(out).t);
      return ERROR_IO;
    }
    QZ_DEBUG(DEBUG_IM, "Reserved store path %s [iterations=%d]", shown(out).t, iterations);
    return ERROR_SUCCESS;
  }
}

// Tries the clean name, then "(1)", "(2)" and so on until a file could be created. A name too long
// for the buffer is refused, not cut; im_attachment_store_reserve_any_filename is the variant that
// shortens.
error_code im_attachment_store_reserve_filename(const im_attachment_store *store, const char *filename, path *out) {
  path_init_empty(out);
  char clean[IM_STORE_NAME_MAX + 1];
  error_code err = im_attachment_store_sanitise_filename(filename, clean, sizeof clean);
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_IM, "Failed to sanitise %s, err = %p{error}", filename, &err);
    return ERROR_TRUNCATED;
  }
  for (unsigned n = 0;; n++) {
    char candidate[IM_STORE_NAME_MAX + 1];
    if (n == 0) {
      memcpy(candidate, clean, sizeof clean);
    } else if ((err = im_attachment_store_permute_filename(clean, n, candidate, sizeof candidate)) !=
               ERROR_SUCCESS) {
      QZ_WARN(DEBUG_IM, "Failed to permute %s [iteration=%u], err = %p{error}", filename, n, &err);
      return err;
    }
    path_init_clone(out, &store->folder);
    if ((err = path_append_c(out, candidate)) != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_IM, "Failed to construct new path path_append_c(\"%s\",\"%s\"), err = %p{error}",
              shown(&store->folder).t, candidate, &err);
      // When folder and name together do not make a path, a random name without extension is used
      // instead.
      return im_attachment_store_reserve_rand(store, nullptr, out);
    }
    err = create_exclusive(&store->folder, candidate);
    if (err == ERROR_ALREADY_EXISTS) continue;
    if (err != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_IM, "Failed to reserve %s", shown(out).t);
      return ERROR_IO;
    }
    QZ_DEBUG(DEBUG_IM, "Reserved store path %s [iterations=%u]", shown(out).t, n + 1);
    return ERROR_SUCCESS;
  }
}

namespace {

// A shortened name leaves room for "(N)" with any N, so that every
// permutation of it fits as well.
constexpr size_t PERMUTATION_ROOM = sizeof "(4294967295)" - 1;

// The start of the character that holds byte `at` of a UTF-8 text.
size_t character_start(const char *text, size_t at) {
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) at--;
  return at;
}

}  // namespace

void im_attachment_store_shorten_filename(const char *name, size_t limit, char *buffer) {
  size_t length = strlen(name);
  // Sanitising never makes a name longer: the whole of it fits here.
  auto *clean = static_cast<char *>(small_alloc(length + 2));
  if (!clean || im_attachment_store_sanitise_filename(name, clean, length + 2) != ERROR_SUCCESS) {
    small_free(clean);
    // Empty text tells the caller of a failure; a sanitised name is never empty, so the two cannot
    // be confused.
    buffer[0] = 0;
    return;
  }
  length = strlen(clean);
  if (length <= limit) {
    memcpy(buffer, clean, length + 1);
    small_free(clean);
    return;
  }
  const char *dot = strrchr(clean, '.');
  // Counted with its dot. A leading dot starts no extension, and one of more than 17 bytes counts
  // as part of the stem. The subtraction below is unsigned, so limit must be at least 17.
  size_t extension = dot && dot != clean && strlen(dot) <= IM_STORE_EXTENSION_MAX + 1 ? strlen(dot) : 0;
  // With a limit of 243 and ".txt", 239 bytes are left for the stem. In a row of three-byte
  // characters byte 239 is inside the one starting at 237, so the stem is cut to 237 bytes.
  size_t stem = character_start(clean, limit - extension);
  memcpy(buffer, clean, stem);
  memcpy(buffer + stem, clean + length - extension, extension);
  buffer[stem + extension] = 0;
  small_free(clean);
}

error_code im_attachment_store_reserve_any_filename(const im_attachment_store *store, const char *filename,
                                                    path *out) {
  char clean[IM_STORE_NAME_MAX + 1];
  // Run just to learn whether the name fits; im_attachment_store_reserve_filename cleans it again.
  if (im_attachment_store_sanitise_filename(filename, clean, sizeof clean) == ERROR_SUCCESS)
    return im_attachment_store_reserve_filename(store, filename, out);
  char shortened[IM_STORE_NAME_MAX + 1];
  // 255 less the 12 bytes of "(4294967295)" leaves 243.
  im_attachment_store_shorten_filename(filename, IM_STORE_NAME_MAX - PERMUTATION_ROOM, shortened);
  QZ_INFO(DEBUG_IM, "Shortened a name of %zu bytes to \"%s\"", strlen(filename), shortened);
  if (!shortened[0]) return im_attachment_store_reserve_rand(store, nullptr, out);
  return im_attachment_store_reserve_filename(store, shortened, out);
}

void im_attachment_store_path_init_avatars(const im_attachment_store *store, path *out) {
  path_init_clone(out, &store->folder);
  path_append_c(out, "avatars");
}

// The key is used unchanged, neither cleaned nor numbered, so a key leads to the same path each
// time and ERROR_ALREADY_EXISTS tells that its file is there.
error_code im_attachment_store_reserve_avatar(const im_attachment_store *store, const char *key, path *out) {
  path avatars;
  im_attachment_store_path_init_avatars(store, &avatars);
  path_init_clone(out, &avatars);
  error_code err = path_makedirs(&avatars);
  // The folder's being there already is normal from the second avatar on.
  if (err != ERROR_SUCCESS && err != ERROR_ALREADY_EXISTS) return err;
  if (!single_name(key)) return ERROR_INVALID_ARGUMENT;
  if ((err = path_append_c(out, key)) != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_IM, "Failed to append key %s to store directory %s, err = %p{error}", key,
            shown(&store->folder).t, &err);
    return err;
  }
  err = create_exclusive(&avatars, key);
  if (err == ERROR_IO) QZ_WARN(DEBUG_IM, "Failed to reserve %s", shown(out).t);
  return err;
}

// Resolves the folder part alone, so the file itself need not exist; its name is checked as text,
// and when something is there it must be a regular file.
bool im_attachment_store_contains(const im_attachment_store *store, const path *p) {
  char text[TEXT_MAX], folder[TEXT_MAX];
  path_cstr(p, text, sizeof text);
  path_cstr(&store->folder, folder, sizeof folder);
  char *slash = strrchr(text, '/');
  if (!slash || !single_name(slash + 1)) return false;
  // A link in the file's place would carry a write elsewhere.
  struct stat st;
  if (lstat(text, &st) == 0 && !S_ISREG(st.st_mode)) return false;
  *slash = 0;
  char real_dir[PATH_MAX], real_store[PATH_MAX];
  // realpath follows links and "..", so "store/../../x" is judged by where it really leads. A file
  // directly under the root leaves empty text here, which stands for "/".
  if (!realpath(text[0] ? text : "/", real_dir) || !realpath(folder, real_store)) return false;
  size_t n = strlen(real_store);
  // The prefix must end at a component: "/d/storeX" begins with "/d/store" but is not inside it.
  return strncmp(real_dir, real_store, n) == 0 && (real_dir[n] == 0 || real_dir[n] == '/');
}

error_code im_attachment_store_remove(const im_attachment_store *store, const path *p) {
  QZ_DEBUG(DEBUG_IM, "Remove store path %s", shown(p).t);
  if (!im_attachment_store_contains(store, p)) {
    QZ_WARN(DEBUG_IM, "Not removing %s: outside the store", shown(p).t);
    return ERROR_INVALID_ARGUMENT;
  }
  char text[TEXT_MAX];
  path_cstr(p, text, sizeof text);
  // A file of the store that is already gone passes the check above and ends here as ERROR_IO.
  return unlink(text) == 0 ? ERROR_SUCCESS : ERROR_IO;
}

// Deletes the whole tree, avatars and the store folder itself included, then makes the folder
// anew. A folder that was missing to begin with (ENOENT) is no failure.
error_code im_attachment_store_clear(const im_attachment_store *store) {
  QZ_WARN(DEBUG_IM, "Clearing attachment_store %s", shown(&store->folder).t);
  char text[TEXT_MAX];
  path_cstr(&store->folder, text, sizeof text);
  // Links inside are removed, never followed.
  if (nftw(text, remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0 && errno != ENOENT) {
    error_code err = ERROR_IO;
    QZ_WARN(DEBUG_IM, "Failed to rm store directory, err = %p{error}", &err);
    return err;
  }
  if (path_dir_exists(&store->folder)) return ERROR_SUCCESS;
  error_code err = path_makedirs(&store->folder);
  if (err != ERROR_SUCCESS) QZ_WARN(DEBUG_IM, "Failed to re-make store directory, err = %p{error}", &err);
  return err;
}

error_code im_attachment_store_make_abs(const path *relative, path *out) {
  if (path_is_abs(relative)) return ERROR_INVALID_ARGUMENT;
  // The result is built here and copied out last, so relative and out may be the same path and a
  // failure leaves out as it was.
  path base;
  if (!data_folder(&base)) return ERROR_NOT_FOUND;
  error_code err = path_append(&base, path_get(relative));
  if (err == ERROR_SUCCESS) path_init_clone(out, &base);
  return err;
}

error_code im_attachment_store_make_rel(const path *absolute, path *out) {
  path base;
  if (!data_folder(&base)) return ERROR_NOT_FOUND;
  // Compares up to the end of the base. With "/d/Quorvane" as base, "/d/Quorvane/store/x" matches
  // 11 characters, the slash after them is skipped, and "store/x" remains.
  const qz_wchar *a = path_get(absolute), *b = path_get(&base);
  size_t i = 0;
  while (i < PATH_CHARS && b[i] && a[i] == b[i]) i++;
  // Characters left in the base mean that the path departed from it or ended early.
  if (i == PATH_CHARS || b[i]) return ERROR_NOT_FOUND;
  // The data folder must end at a separator: "…/QuorvaneX" is elsewhere.
  if (i > 0 && b[i - 1] != '/' && a[i] != '/' && a[i] != 0) return ERROR_NOT_FOUND;
  while (i < PATH_CHARS && a[i] == '/') i++;
  path rest;
  path_init_empty(&rest);
  error_code err = path_append_raw(&rest, a + i);
  if (err == ERROR_SUCCESS) path_init_clone(out, &rest);
  return err;
}
