/*
 * Answers questions about the machine from small system files and libc calls, writing each text
 * into a buffer the caller owns. Values from os-release take one path: the file is read into a
 * stack array, one key's value is cut out and unquoted, and a version text is then split into
 * three numbers. Nothing is cached, so a repeated query reads its source again. A source that
 * can't be read ends as an empty text, a zero or the machine architecture, not as an error.
 */
#include "base/qzc/os/platform_info.h"

#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void copy_text(char *buffer, size_t size, const char *text) {
  // A zero size leaves the buffer untouched; otherwise snprintf cuts the text to fit and
  // terminates it.
  if (size) std::snprintf(buffer, size, "%s", text);
}

// The first 16 KiB of a small system file, terminated; "" when unreadable.
void read_small_file(const char *path, char *out, size_t size) {
  // Emptied first so that a failed open still leaves a valid text. The size must be at least 1,
  // because size - 1 below would wrap around at 0.
  out[0] = 0;
  FILE *f = std::fopen(path, "re");
  if (!f) return;
  size_t n = std::fread(out, 1, size - 1, f);
  out[n] = 0;
  std::fclose(f);
}

void trim(char *text) {
  size_t n = std::strlen(text);
  while (n && (text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '\t' || text[n - 1] == '\r')) n--;
  text[n] = 0;
}

void machine(char *buffer, size_t size) {
  utsname u;
  copy_text(buffer, size, uname(&u) == 0 ? u.machine : "");
}

void os_release(const char *key, char *buffer, size_t size) {
  char text[16384];
  read_small_file("/etc/os-release", text, sizeof text);
  // An empty file counts the same as a missing one here.
  if (!text[0]) read_small_file("/usr/lib/os-release", text, sizeof text);
  if (!qz_os_release_value(text, key, buffer, size)) copy_text(buffer, size, "");
}

}  // namespace

// Goes through the text line by line and stops at the first line that starts with the key directly
// followed by '='. When no line matches, the buffer is left as it was, so os_release empties it
// itself.
bool qz_os_release_value(const char *text, const char *key, char *buffer, size_t size) {
  size_t key_length = std::strlen(key);
  for (const char *line = text; line && *line;) {
    const char *end = std::strchr(line, '\n');
    size_t length = end ? size_t(end - line) : std::strlen(line);
    // The length test comes first so that line[key_length] still lies within this line.
    if (length > key_length && !std::strncmp(line, key, key_length) && line[key_length] == '=') {
      const char *v = line + key_length + 1;
      size_t n = length - key_length - 1;
      char quote = n && (v[0] == '"' || v[0] == '\'') ? v[0] : 0;
      if (quote) {
        v++;
        n--;
        // The closing quote is dropped only if it matches the opening one; an unclosed value keeps
        // its last character.
        if (n && v[n - 1] == quote) n--;
      }
      size_t w = 0;
      for (size_t i = 0; i < n && w + 1 < size; i++) {
        // Backslash escapes count only inside double quotes: "say \"hi\"" becomes say "hi". A
        // backslash in last place has nothing to escape and is copied.
        if (quote == '"' && v[i] == '\\' && i + 1 < n) i++;
        buffer[w++] = v[i];
      }
      if (size) buffer[w] = 0;
      return true;
    }
    line = end ? end + 1 : nullptr;
  }
  return false;
}

qz_os_version qz_os_version_parse(const char *text) {
  int32_t parts[3] = {0, 0, 0};
  const char *p = text;
  for (int i = 0; i < 3 && p && *p; i++) {
    char *end;
    long v = std::strtol(p, &end, 10);
    if (end == p) break;
    // strtol caps an overflowing number at the limits of long, and this clamp then brings it into
    // the range 0 to INT32_MAX.
    parts[i] = v < 0 ? 0 : v > INT32_MAX ? INT32_MAX : int32_t(v);
    p = *end == '.' ? end + 1 : nullptr;
  }
  return {parts[0], parts[1], parts[2]};
}

void qz_mac_os_get_version(qz_os_version *version) {
  char text[64];
  os_release("VERSION_ID", text, sizeof text);
  *version = qz_os_version_parse(text);
}

bool qz_mac_os_version_is_at_least(int32_t major, int32_t minor, int32_t patch) {
  qz_os_version v;
  qz_mac_os_get_version(&v);
  // The first part that differs decides, so 12.0.0 is at least 10.14.0 although its minor number
  // is lower.
  if (v.major != major) return v.major > major;
  if (v.minor != minor) return v.minor > minor;
  return v.patch >= patch;
}

void qz_mac_os_get_product_name(char *buffer, size_t size) { os_release("NAME", buffer, size); }

void qz_mac_os_get_model(char *buffer, size_t size) {
  char text[256];
  read_small_file("/sys/class/dmi/id/product_name", text, sizeof text);
  trim(text);
  // A missing or blank product name falls back to the architecture that uname reports.
  if (text[0])
    copy_text(buffer, size, text);
  else
    machine(buffer, size);
}

void qz_mac_os_get_cpu_name(char *buffer, size_t size) {
  char text[4096];
  char name[256] = "";
  FILE *f = std::fopen("/proc/cpuinfo", "re");
  if (f) {
    while (std::fgets(text, sizeof text, f)) {
      // Only the first "model name" line with a colon is used; without one the architecture stands
      // in.
      if (std::strncmp(text, "model name", 10) != 0) continue;
      const char *colon = std::strchr(text, ':');
      if (!colon) continue;
      colon++;
      while (*colon == ' ' || *colon == '\t') colon++;
      copy_text(name, sizeof name, colon);
      trim(name);
      break;
    }
    std::fclose(f);
  }
  if (name[0])
    copy_text(buffer, size, name);
  else
    machine(buffer, size);
}

int64_t qz_mac_os_get_mem_size() {
  long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure, which becomes 0 here. Widening before the multiplication keeps
  // the product in 64 bits.
  return pages > 0 && page > 0 ? int64_t(pages) * page : 0;
}

int os_version_string(char *buffer, size_t size) {
  char product[128], model[128];
  qz_os_version v;
  qz_mac_os_get_product_name(product, sizeof product);
  qz_mac_os_get_model(model, sizeof model);
  qz_mac_os_get_version(&v);
  return std::snprintf(buffer, size, "%s %d.%d.%d (%s)", product, v.major, v.minor, v.patch, model);
}

void localhost_fqdn_of(const char *host, char *buffer, size_t size) {
  if (!size) return;
  // The plain name goes in first, so a failed lookup or one without a canonical name leaves it as
  // the answer.
  copy_text(buffer, size, host);
  if (!host[0]) return;
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo *list = nullptr;
  if (getaddrinfo(host, "http", &hints, &list) == 0) {
    // The canonical name belongs to the list and must be copied before the list is freed. It is
    // set on the first entry only.
    if (list && list->ai_canonname) copy_text(buffer, size, list->ai_canonname);
    freeaddrinfo(list);
  }
}

void localhost_fqdn(char *buffer, size_t size) {
  char host[256] = "";
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  // gethostname need not terminate a name it had to cut.
  host[sizeof host - 1] = 0;
  localhost_fqdn_of(host, buffer, size);
}

void os_get_device_name(char *buffer, size_t size) { localhost_fqdn(buffer, size); }

void os_get_system_description(os_system_description *description) {
  os_version_string(description->os, sizeof description->os);
  description->user[0] = 0;
  passwd entry, *found = nullptr;
  char scratch[4096];
  // The user is the effective one. The entry's strings live in scratch, so the name is copied out
  // before returning; a failed lookup leaves it empty.
  if (getpwuid_r(geteuid(), &entry, scratch, sizeof scratch, &found) == 0 && found && found->pw_name)
    copy_text(description->user, sizeof description->user, found->pw_name);
  localhost_fqdn(description->host, sizeof description->host);
}
