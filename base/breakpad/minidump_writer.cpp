/*
 * Writes a minidump of the calling thread to an open descriptor, using fixed buffers and direct
 * reads of /proc so that it can run inside a signal handler. It first parses the memory map, which
 * later decides which addresses may be read, and copies the registers into a context record.
 * Records are then appended one after another, each append returning the file offset that later
 * records and the directory refer to. Space for the header and directory is reserved at the start
 * and filled in last. The buffers are shared statics, so calls must not overlap.
 */
#include "base/breakpad/minidump_writer.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace {

// Stream types and constants of the MDMP format.
constexpr uint32_t md_signature = 0x504d444d;  // "MDMP"
constexpr uint32_t md_version = 0xa793;
constexpr uint32_t stream_thread_list = 3;
constexpr uint32_t stream_module_list = 4;
constexpr uint32_t stream_memory_list = 5;
constexpr uint32_t stream_exception = 6;
constexpr uint32_t stream_system_info = 7;
constexpr uint32_t context_amd64_full = 0x0010000b;
constexpr uint16_t cpu_amd64 = 9;
constexpr uint32_t platform_linux = 0x8201;
constexpr uint32_t cv_elf_signature = 0x4270454c;  // "BpEL"
// Caps the stack copy, which starts at the low end, so the frames nearest the crash are the ones
// kept.
constexpr size_t stack_limit = 64 * 1024;
// The x86-64 System V ABI lets a leaf function keep data in the 128 bytes below the stack pointer,
// so the copy starts there.
constexpr size_t red_zone = 128;
constexpr int max_modules = 256;
constexpr int max_mappings = 4096;

#pragma pack(push, 4)
// Points at data elsewhere in the dump: rva is a byte offset from the start of the file, not a
// memory address.
struct location {
  uint32_t size;
  uint32_t rva;
};
struct memory_descriptor {
  uint64_t start;
  location where;
};
struct md_thread {
  uint32_t id, suspend_count, priority_class, priority;
  uint64_t teb;
  memory_descriptor stack;
  location context;
};
struct md_module {
  uint64_t base;
  uint32_t size, checksum, time_stamp, name_rva;
  uint32_t version_info[13];
  location cv_record, misc_record;
  uint64_t reserved0, reserved1;
};
struct md_exception {
  uint32_t thread_id, alignment;
  uint32_t code, flags;
  uint64_t record, address;
  uint32_t parameter_count, unused;
  uint64_t parameters[15];
  location context;
};
struct md_system_info {
  uint16_t architecture, level, revision;
  uint8_t processors, product_type;
  uint32_t major, minor, build, platform, csd_rva;
  uint16_t suite_mask, reserved;
  uint32_t cpu[6];
};
struct md_context_amd64 {
  uint64_t home[6];
  uint32_t flags, mx_csr;
  uint16_t cs, ds, es, fs, gs, ss;
  uint32_t eflags;
  uint64_t dr0, dr1, dr2, dr3, dr6, dr7;
  uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8, r9, r10, r11, r12, r13, r14, r15, rip;
  uint8_t float_save[512];
  uint8_t vector_register[26][16];
  uint64_t vector_control, debug_control, last_branch_to, last_branch_from, last_exception_to,
      last_exception_from;
};
#pragma pack(pop)
// These sizes are the on-disk layout and depend on the 4-byte packing. md_module adds up to 8 + 16
// + 52 + 16 + 16 = 108 bytes; with natural alignment the 64-bit fields at its end would push it to
// 112.
static_assert(sizeof(md_thread) == 48 && sizeof(md_module) == 108 && sizeof(md_exception) == 168);
static_assert(sizeof(md_system_info) == 56 && sizeof(md_context_amd64) == 1232);

struct mapping {
  uint64_t start, end, offset;
  bool readable;
  uint32_t name_at;  // into names, 0 for none
};

// Append position and error state of one dump. Once failed is set it stays set, so callers append
// freely and the result is checked once at the end.
struct writer {
  int fd;
  uint32_t cursor;
  bool failed;
};

// The handler's working memory: static, because the heap may be what broke.
mapping mappings[max_mappings];
int mapping_count;
char maps_text[256 * 1024];
char names[64 * 1024];
size_t names_used;
md_context_amd64 context_record;
md_module modules[max_modules];

// The raw system call: the stack copied here holds sanitizer red zones that an
// intercepted pwrite would refuse to read.
ssize_t raw_pwrite(int fd, const void *data, size_t size, uint64_t at) {
  return (ssize_t)syscall(SYS_pwrite64, fd, data, size, (off_t)at);
}

// Writes at the cursor and returns where the record starts. With the cursor at 100, a 70-byte
// record returns 100, ends at 170 and is padded to 172. After a failed write the cursor stays put,
// and the returned offset matters no more because the dump is reported as failed.
uint32_t append(writer *w, const void *data, size_t size) {
  uint32_t at = w->cursor;
  size_t done = 0;
  while (done < size) {
    ssize_t n = raw_pwrite(w->fd, (const char *)data + done, size - done, at + done);
    if (n <= 0) {
      w->failed = true;
      return at;
    }
    // A write may take only part of the data; the loop goes on from there.
    done += (size_t)n;
  }
  w->cursor += (uint32_t)size;
  // Keep records 4-aligned.
  static const char zeros[4] = {};
  if (w->cursor % 4) {
    uint32_t pad = 4 - w->cursor % 4;
    if (raw_pwrite(w->fd, zeros, pad, w->cursor) != (ssize_t)pad) w->failed = true;
    w->cursor += pad;
  }
  return at;
}

// UTF-16 string record of an ASCII/UTF-8 byte text (bytes copied one for one).
uint32_t append_string(writer *w, const char *text) {
  uint16_t buffer[512];
  uint32_t n = 0;
  // Text past 511 bytes is cut, which leaves room for the terminator.
  for (; text[n] && n < 511; n++) buffer[n] = (uint8_t)text[n];
  buffer[n] = 0;
  // The stored length is in bytes and leaves out the terminator: "abc" gives 6, followed by 8
  // bytes of text.
  uint32_t length = n * 2;
  uint32_t at = append(w, &length, 4);
  append(w, buffer, (n + 1) * 2);
  return at;
}

// Stops at the first character that is not a lowercase hex digit and leaves the pointer on it, so
// the caller can step over the separator: "7f00-" gives 0x7f00 and stops at the dash.
uint64_t parse_hex(const char **p) {
  uint64_t v = 0;
  for (;; (*p)++) {
    char c = **p;
    if (c >= '0' && c <= '9') v = v * 16 + (uint64_t)(c - '0');
    else if (c >= 'a' && c <= 'f') v = v * 16 + (uint64_t)(c - 'a' + 10);
    else return v;
  }
}

void read_mappings() {
  mapping_count = 0;
  // Offset 0 is never handed out, because name_at uses 0 for a mapping without a name.
  names_used = 1;
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  size_t used = 0;
  ssize_t n;
  // A read from /proc may return only part of the map, so it is repeated until the end or until
  // the buffer is full, with one byte kept for the terminator.
  while (used < sizeof maps_text - 1 && (n = read(fd, maps_text + used, sizeof maps_text - 1 - used)) > 0)
    used += (size_t)n;
  close(fd);
  maps_text[used] = 0;
  const char *p = maps_text;
  // Takes one line per turn. "1000-3000 r-xp 00002000 08:01 42 /lib/x.so" gives start 0x1000, end
  // 0x3000, readable, offset 0x2000 and the path.
  while (*p && mapping_count < max_mappings) {
    mapping &m = mappings[mapping_count];
    m.start = parse_hex(&p);
    if (*p == '-') p++;
    m.end = parse_hex(&p);
    while (*p == ' ') p++;
    m.readable = *p == 'r';
    while (*p && *p != ' ') p++;
    while (*p == ' ') p++;
    m.offset = parse_hex(&p);
    // Device and inode, then the name.
    for (int field = 0; field < 2; field++) {
      while (*p == ' ') p++;
      while (*p && *p != ' ' && *p != '\n') p++;
    }
    while (*p == ' ') p++;
    m.name_at = 0;
    // Only paths are kept as names; entries such as [stack] or anonymous memory stay unnamed and
    // so never become modules.
    if (*p == '/') {
      const char *end = p;
      while (*end && *end != '\n') end++;
      size_t length = (size_t)(end - p);
      // When the name table is full the mapping is still recorded, only without its name, so
      // address checks keep working.
      if (names_used + length + 1 <= sizeof names) {
        memcpy(names + names_used, p, length);
        names[names_used + length] = 0;
        m.name_at = (uint32_t)names_used;
        names_used += length + 1;
      }
      p = end;
    }
    while (*p && *p != '\n') p++;
    if (*p) p++;
    mapping_count++;
  }
}

// The end address is exclusive, as in the maps file. Returns null for an address outside the
// recorded mappings.
const mapping *mapping_of(uint64_t address) {
  for (int i = 0; i < mapping_count; i++)
    if (address >= mappings[i].start && address < mappings[i].end) return &mappings[i];
  return nullptr;
}

// The whole range must lie inside one readable mapping; a range that runs on into the next mapping
// is refused even if that one is readable too. Call this before following a pointer taken from the
// image, since a fault here would cost the dump.
bool readable(uint64_t start, uint64_t size) {
  const mapping *m = mapping_of(start);
  return m && m->readable && start + size <= m->end;
}

// The GNU build id from the loaded ELF image's note segments; 0 when none.
__attribute__((no_sanitize("address"))) size_t build_id(uint64_t base, uint8_t *out, size_t size) {
  if (!readable(base, sizeof(Elf64_Ehdr))) return 0;
  const auto *ehdr = (const Elf64_Ehdr *)base;
  if (memcmp(ehdr->e_ident, ELFMAG, SELFMAG) != 0 || ehdr->e_ident[EI_CLASS] != ELFCLASS64) return 0;
  uint64_t phdrs = base + ehdr->e_phoff;
  if (!readable(phdrs, (uint64_t)ehdr->e_phnum * sizeof(Elf64_Phdr))) return 0;
  // Shared objects are placed at their base; executables may be too (PIE) or not.
  uint64_t bias = ehdr->e_type == ET_DYN ? base : 0;
  for (int i = 0; i < ehdr->e_phnum; i++) {
    const auto *ph = (const Elf64_Phdr *)(phdrs + i * sizeof(Elf64_Phdr));
    if (ph->p_type != PT_NOTE) continue;
    uint64_t at = bias + ph->p_vaddr, end = at + ph->p_memsz;
    if (!readable(at, ph->p_memsz)) continue;
    while (at + sizeof(Elf64_Nhdr) <= end) {
      const auto *note = (const Elf64_Nhdr *)at;
      // Name and descriptor are each padded to 4 bytes: a name of 5 bytes takes 8, one of 4 takes
      // 4.
      uint64_t name = at + sizeof(Elf64_Nhdr), desc = name + ((note->n_namesz + 3) & ~3u);
      uint64_t next = desc + ((note->n_descsz + 3) & ~3u);
      // A note whose stated sizes run past the segment ends the walk before its contents are read.
      if (next > end) break;
      // The name length of 4 counts the terminating null, which the comparison covers too.
      if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && memcmp((const void *)name, "GNU", 4) == 0) {
        size_t n = note->n_descsz < size ? note->n_descsz : size;
        memcpy(out, (const void *)desc, n);
        return n;
      }
      at = next;
    }
  }
  return 0;
}

// Writes the names and id records first and gathers the module records in a static array, because
// the list must be one unbroken run: a count, then the records. Returns the offset of that count.
uint32_t write_modules(writer *w) {
  int count = 0;
  for (int i = 0; i < mapping_count && count < max_modules; i++) {
    const mapping &m = mappings[i];
    // A module starts at the named mapping of file offset 0; the file's other segments are picked
    // up by the loop below.
    if (!m.name_at || m.offset != 0) continue;
    // The module spans the following mappings of the same file.
    uint64_t end = m.end;
    for (int j = i + 1; j < mapping_count; j++) {
      // Stops at the first mapping with no name or another name, so only an unbroken run counts
      // towards the size.
      if (!mappings[j].name_at || strcmp(names + mappings[j].name_at, names + m.name_at) != 0) break;
      end = mappings[j].end;
    }
    uint8_t id[64];
    size_t id_size = build_id(m.start, id, sizeof id);
    // A module without a build id is still listed, its id record holding just the 4-byte
    // signature, provided its start can be read.
    if (id_size == 0 && !readable(m.start, 4)) continue;
    md_module &mod = modules[count];
    memset(&mod, 0, sizeof mod);
    mod.base = m.start;
    mod.size = (uint32_t)(end - m.start);
    mod.name_rva = append_string(w, names + m.name_at);
    uint8_t cv[4 + 64];
    memcpy(cv, &cv_elf_signature, 4);
    memcpy(cv + 4, id, id_size);
    mod.cv_record.size = (uint32_t)(4 + id_size);
    mod.cv_record.rva = append(w, cv, 4 + id_size);
    count++;
  }
  uint32_t n = (uint32_t)count;
  uint32_t at = append(w, &n, 4);
  append(w, modules, sizeof(md_module) * (size_t)count);
  return at;
}

void fill_context(const ucontext_t *uc) {
  md_context_amd64 &c = context_record;
  memset(&c, 0, sizeof c);
  c.flags = context_amd64_full;
  const greg_t *g = uc->uc_mcontext.gregs;
  c.rax = (uint64_t)g[REG_RAX];
  c.rcx = (uint64_t)g[REG_RCX];
  c.rdx = (uint64_t)g[REG_RDX];
  c.rbx = (uint64_t)g[REG_RBX];
  c.rsp = (uint64_t)g[REG_RSP];
  c.rbp = (uint64_t)g[REG_RBP];
  c.rsi = (uint64_t)g[REG_RSI];
  c.rdi = (uint64_t)g[REG_RDI];
  c.r8 = (uint64_t)g[REG_R8];
  c.r9 = (uint64_t)g[REG_R9];
  c.r10 = (uint64_t)g[REG_R10];
  c.r11 = (uint64_t)g[REG_R11];
  c.r12 = (uint64_t)g[REG_R12];
  c.r13 = (uint64_t)g[REG_R13];
  c.r14 = (uint64_t)g[REG_R14];
  c.r15 = (uint64_t)g[REG_R15];
  c.rip = (uint64_t)g[REG_RIP];
  c.eflags = (uint32_t)g[REG_EFL];
  // Linux packs the segment registers into one 64-bit value, 16 bits each, starting with cs in the
  // lowest bits.
  uint64_t csgsfs = (uint64_t)g[REG_CSGSFS];
  c.cs = (uint16_t)csgsfs;
  c.gs = (uint16_t)(csgsfs >> 16);
  c.fs = (uint16_t)(csgsfs >> 32);
  // The floating-point area is reached through a pointer that may be null; the fields then stay
  // zero.
  if (uc->uc_mcontext.fpregs) {
    memcpy(c.float_save, uc->uc_mcontext.fpregs, sizeof c.float_save);
    c.mx_csr = uc->uc_mcontext.fpregs->mxcsr;
  }
}

}  // namespace

// Pass a null info for a dump without an exception; that stream is then left out. The descriptor
// stays open and belongs to the caller. Returns false if a write failed, while memory that can't
// be read only makes the dump smaller.
bool minidump_write(int fd, const siginfo_t *info, const ucontext_t *uc) {
  writer w{fd, 0, false};
  read_mappings();
  fill_context(uc);
  auto tid = (uint32_t)syscall(SYS_gettid);

  // Header and directory first, filled in at the end.
  constexpr uint32_t max_streams = 5;
  // Reserves 32 + 12 * 5 = 92 bytes, the room for the largest directory, so that the records
  // behind it never have to move.
  uint8_t head[32 + 12 * max_streams] = {};
  append(&w, head, sizeof head);
  uint32_t directory[max_streams][3];
  uint32_t streams = 0;

  // Written once; the thread and exception records both point to this offset.
  uint32_t context_rva = append(&w, &context_record, sizeof context_record);
  // The stack from just below the stack pointer to the end of its mapping.
  uint64_t stack_start = context_record.rsp - red_zone;
  const mapping *stack = mapping_of(stack_start);
  // With the stack pointer less than 128 bytes above the bottom of its mapping, the address below
  // it may be unmapped. The copy then starts at the stack pointer itself.
  if (!stack) {
    stack = mapping_of(context_record.rsp);
    stack_start = context_record.rsp;
  }
  memory_descriptor stack_memory{};
  if (stack && stack->readable) {
    uint64_t size = stack->end - stack_start;
    if (size > stack_limit) size = stack_limit;
    stack_memory.start = stack_start;
    stack_memory.where.size = (uint32_t)size;
    stack_memory.where.rva = append(&w, (const void *)stack_start, size);
  }

  md_thread thread{};
  thread.id = tid;
  thread.stack = stack_memory;
  thread.context = {sizeof context_record, context_rva};
  uint32_t one = 1;
  uint32_t at = append(&w, &one, 4);
  append(&w, &thread, sizeof thread);
  uint32_t list_size = 4 + sizeof thread;
  directory[streams][0] = stream_thread_list, directory[streams][1] = list_size, directory[streams++][2] = at;

  uint32_t module_rva = write_modules(&w);
  // The size is taken from the cursor, since the number of modules varies. It comes out as 4 + 108
  // per module, for example 220 for two.
  directory[streams][0] = stream_module_list, directory[streams][1] = w.cursor - module_rva;
  directory[streams++][2] = module_rva;

  // The memory list reuses the thread's stack descriptor, so the stack bytes are in the file once.
  // Without a readable stack the list is written with a count of 0.
  uint32_t memory_count = stack_memory.where.size ? 1 : 0;
  at = append(&w, &memory_count, 4);
  if (memory_count) append(&w, &stack_memory, sizeof stack_memory);
  directory[streams][0] = stream_memory_list, directory[streams][1] = 4 + 16 * memory_count;
  directory[streams++][2] = at;

  if (info) {
    md_exception e{};
    e.thread_id = tid;
    e.code = (uint32_t)info->si_signo;
    e.flags = (uint32_t)info->si_code;
    e.address = (uint64_t)info->si_addr;
    e.context = {sizeof context_record, context_rva};
    at = append(&w, &e, sizeof e);
    directory[streams][0] = stream_exception, directory[streams][1] = sizeof e, directory[streams++][2] = at;
  }

  md_system_info s{};
  s.architecture = cpu_amd64;
  // sysconf may allocate: the processor count is read from the affinity mask instead.
  uint64_t mask[16] = {};
  // The raw call returns the number of mask bytes filled in, or a negative value on failure, in
  // which case the loop is skipped and the count stays 0. A return of 8 with a mask of 0xff gives
  // 8 processors.
  long got = syscall(SYS_sched_getaffinity, 0, sizeof mask, mask);
  int processors = 0;
  for (long i = 0; i < got / 8; i++) processors += __builtin_popcountll(mask[i]);
  s.processors = (uint8_t)(processors > 255 ? 255 : processors);
  s.platform = platform_linux;
  struct utsname un;
  const char *release = uname(&un) == 0 ? un.release : "";
  // The string has to be appended before the record that stores its offset.
  s.csd_rva = append_string(&w, release);
  at = append(&w, &s, sizeof s);
  directory[streams][0] = stream_system_info, directory[streams][1] = sizeof s, directory[streams++][2] = at;

  // Here 32 is the offset of the directory, right behind this header. The stream count is final
  // only now: 4 without an exception, 5 with one.
  uint32_t header[8] = {md_signature, md_version, streams, 32, 0, (uint32_t)time(nullptr), 0, 0};
  memcpy(head, header, sizeof header);
  memcpy(head + 32, directory, 12 * streams);
  // Going back to the start overwrites the reserved zeros. Until this last write the file has no
  // signature, so an interrupted dump is not taken for a whole one.
  w.cursor = 0;
  append(&w, head, 32 + 12 * streams);
  return !w.failed;
}
