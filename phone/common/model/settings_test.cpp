// settings.dat against an independent reader and writer in Python (struct
// and zlib), the loading rules for damaged and short sections, and the
// network options.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "base/qzc/wc/qz_wcs.h"
#include "phone/common/blockingtask/blocking_task.h"
#include "phone/common/model/model_internal.h"
#include "phone/common/model/model_settings.h"
#include "phone/common/ploop/ploop.h"
#include "tests/support/log_capture.h"
#include "tests/support/model_test_env.h"
#include "tests/support/python_oracle.h"
#include "tests/support/wait.h"

namespace {

// Reads settings.dat with struct and zlib only and prints what it finds.
const char *const reader = R"PY(
import struct, sys, zlib, os, stat
path = sys.argv[1]
data = open(path, 'rb').read()
print('size', len(data))
print('mode', oct(stat.S_IMODE(os.stat(path).st_mode)), oct(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode)))
for number, offset in ((1, 0), (2, 2048), (3, 3184)):
    magic, version, crc, size = struct.unpack_from('<8sIII', data, offset)
    payload = data[offset + 20:offset + 20 + size]
    print('section', number, magic.decode(), version, size, crc == zlib.crc32(payload))
p1 = data[20:20 + 2028]
dhcp, ip, mask, gw, auto, prov, net, pc = struct.unpack_from('<I4s4s4sI4sII', p1)
print('s1', dhcp, '.'.join(map(str, ip)), '.'.join(map(str, mask)), '.'.join(map(str, gw)), auto,
      '.'.join(map(str, prov)), net, pc, any(p1[32:]))
p2 = data[2048 + 20:2048 + 20 + 1116]
ns, lang = struct.unpack_from('<4sI', p2)
name = p2[8:8 + 1020].decode('utf-32-le').split('\0')[0]
suid = p2[1028:1060].split(b'\0')[0].decode()
auto_login, = struct.unpack_from('<I', p2, 1060)
print('s2', '.'.join(map(str, ns)), lang, name, suid, auto_login, p2[1064:1112].hex(), struct.unpack_from('<I', p2, 1112)[0])
p3 = data[3184 + 20:3184 + 20 + 4427]
texts = [p3[i * 512:(i + 1) * 512].split(b'\0')[0].decode() for i in range(6)]
gain, = struct.unpack_from('<i', p3, 3072)
pin = p3[3076:3096].decode('utf-32-le').split('\0')[0]
host = p3[3128:3384].split(b'\0')[0].decode()
print('s3', '|'.join(texts), gain, pin, host, p3[3384:3390].hex())
for i in range(8):
    family, = struct.unpack_from('<H', p3, 3390 + 20 * i)
    if family:
        addr = p3[3392 + 20 * i:3392 + 20 * i + 16]
        port, = struct.unpack_from('<H', p3, 3390 + 20 * i + 18)
        print('addr', family, addr.hex(), port)
print('s3b', p3[3550:3678].hex()[:16], struct.unpack_from('<I', p3, 4422)[0], p3[4426], any(p3[3096:3128]), any(p3[3678:4422]))
)PY";

// Writes settings.dat with struct and zlib; argv: path, then flags.
const char *const writer = R"PY(
import struct, sys, zlib
path, flags = sys.argv[1], sys.argv[2:]
data = bytearray(7631)
def section(offset, number, payload, size=None):
    size = len(payload) if size is None else size
    data[offset:offset + 20] = struct.pack('<8sIII', b'SETTINGS', number, zlib.crc32(bytes(payload[:size])), size)
    data[offset + 20:offset + 20 + len(payload)] = payload
p1 = bytearray(2028)
struct.pack_into('<I4s4s4sI4sII', p1, 0, 0, bytes([10, 1, 2, 3]), bytes([255, 255, 255, 0]), bytes([10, 1, 2, 1]), 0,
                 bytes([10, 9, 9, 9]), 2, 3)
if 'legacy1' in flags:
    body = bytes(p1[:32])
    data[0:16] = struct.pack('<8sII', b'SETTINGS', 1, zlib.crc32(body))
    data[16:48] = body
else:
    section(0, 1, p1)
p2 = bytearray(1116)
ns = bytes([0, 0, 0, 0]) if 'ns0' in flags else bytes([9, 9, 9, 9])
struct.pack_into('<4sI', p2, 0, ns, 2)
name = 'N\u00f6rd \U0001F600'.encode('utf-32-le')
p2[8:8 + len(name)] = name
p2[1028:1028 + 8] = b'SUID1234'
struct.pack_into('<I', p2, 1060, 1)
p2[1064:1112] = bytes(range(48))
struct.pack_into('<I', p2, 1112, 77)
section(2048, 2, p2)
if 'badcrc2' in flags:
    data[2048 + 12] ^= 1
if 'hugesize2' in flags:
    struct.pack_into('<I', data, 2048 + 16, 0xFFFFFFF0)
p3 = bytearray(4427)
p3[0:3] = b'cam'
p3[512:515] = b'cid'
struct.pack_into('<i', p3, 3072, 42)
p3[3076:3076 + 16] = '1234'.encode('utf-32-le')
p3[3128:3128 + 9] = b'ocr.local'
p3[3384:3390] = bytes([0xa, 0xb, 0xc, 0xd, 0xe, 0xf])
struct.pack_into('<H4s12xH', p3, 3390, 2, bytes([192, 0, 2, 7]), 443)
struct.pack_into('<H16sH', p3, 3410, 30, bytes.fromhex('20010db8000000000000000000000001'), 8443)
struct.pack_into('<H', p3, 3430, 99)
p3[3550:3554] = b'\x01\x02\x03\x04'
struct.pack_into('<I', p3, 4422, 31337)
p3[4426] = 0
section(3184, 3, p3, 3076 if 'short3' in flags else None)
open(path, 'wb').write(data)
)PY";

// Each test works on the real settings path inside the test environment's data folder and on the
// one global phone model, so SetUp has to bring both back to a known state.
class SettingsTest : public ::testing::Test {
 protected:
  std::string file;
  void SetUp() override {
    file = model_test_env::get().data + "settings.dat";
    // A file left by an earlier test would otherwise be loaded or merged into the next save. The
    // result is ignored because a missing file is just as good.
    unlink(file.c_str());
    opt_suid = "";
    model_settings_set_defaults();
  }
  // A reference into the live model, not a copy: loading or resetting defaults changes what an
  // earlier reference shows.
  model_local_settings_t &local() { return model_get_phone()->local; }
  // The kept copies of a damaged settings file, oldest first.
  std::vector<std::string> damaged_copies() const {
    std::vector<std::string> found;
    for (const auto &e : std::filesystem::directory_iterator(model_test_env::get().data))
      if (e.path().filename().string().rfind("settings.dat.corrupt-", 0) == 0) found.push_back(e.path().string());
    // A directory listing comes in no fixed order. Sorting by name gives oldest first only as long
    // as the names of the copies sort by age.
    std::sort(found.begin(), found.end());
    return found;
  }
  // Opened in binary so that the comparison between a damaged file and its copy is byte for byte.
  static std::string read_whole(const std::string &name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Writes a file with the Python writer above. The flags choose its variations, and no flags give
  // three sound sections. The ASSERT ends only this helper, so a test carries on after a failure
  // here.
  void write_with_python(std::vector<std::string> flags) {
    // mkdir makes one level at a time, so the parents come first; a folder that already exists
    // fails harmlessly.
    mkdir((model_test_env::get().home.path + "/share").c_str(), 0700);
    mkdir((model_test_env::get().home.path + "/share/Quorvane").c_str(), 0700);
    mkdir(model_test_env::get().data.c_str(), 0700);
    // The script takes the path as its first argument and treats the rest as flags.
    flags.insert(flags.begin(), file);
    python_output(writer, flags);
    ASSERT_EQ(access(file.c_str(), R_OK), 0);
  }
};

void set_wide(qz_wchar *out, const char *utf8, size_t n) { qz_mbstowcs(out, utf8, n); }

// Fills the model with distinct values, saves them, and checks the bytes through a reader that
// shares no code with the C++ side. A mistake made alike in the builder and the loader would pass
// a plain round trip but not this.
TEST_F(SettingsTest, SavedFileReadsBackInPython) {
  model_local_settings_t &l = local();
  l.dhcp = 0;
  inet_pton(AF_INET, "10.0.0.5", &l.static_ip);
  inet_pton(AF_INET, "255.255.255.0", &l.netmask);
  inet_pton(AF_INET, "10.0.0.1", &l.gateway);
  l.net_port_speed = 3;
  l.language = 4;
  // The name mixes a two-byte and a four-byte UTF-8 character, so it shows that the file holds one
  // 32-bit unit per code point.
  set_wide(l.user_name, "J\xc3\xbcrgen \xf0\x9f\x98\x80", MODEL_USER_NAME_LEN);
  std::snprintf(l.suid, sizeof l.suid, "%s", "0123456789abcdef0123456789abcdef");
  l.auto_login = 1;
  l.second_login = 0;  // one flag alone: no login data in the file
  l.login_data[0] = 0x55;
  std::snprintf(l.camera_name, sizeof l.camera_name, "Cam");
  std::snprintf(l.speaker_id, sizeof l.speaker_id, "spk");
  // A negative gain shows that the cast to unsigned keeps the bits: the reader takes the same 4
  // bytes as a signed number and gets -7 again.
  l.microphone_gain = -7;
  set_wide(l.unlock_pin, "4321", MODEL_PIN_LEN);
  std::snprintf(l.ocr_host, sizeof l.ocr_host, "crash.example");
  qz_sock_addr_parse_str(&l.ocr_hosts[0], "192.0.2.1:443");
  ASSERT_EQ(qz_sock_addr_parse_str_ext(&l.ocr_hosts[1], "2001:db8::5", QZ_SOCK_ADDR_PARSE_NO_PORT), ERROR_SUCCESS);
  // The address was parsed without a port, so the port is set on its own.
  qz_sock_addr_set_port(&l.ocr_hosts[1], 8443);
  l.token_present = 1;
  l.token[0] = 0xAB;
  l.cached_credentials = 1;
  l.im_seq_num = 20000123;

  uint8_t image[SETTINGS_FILE_SIZE];
  settings_build_image(&l, image);
  ASSERT_TRUE(settings_save(0, image, sizeof image));
  auto lines = split_lines(python_output(reader, {file}));
  // Size, mode, three section lines, s1, s2, s3, two addresses and s3b make 11. Empty address
  // slots print nothing, so the count changes with the number of hosts set.
  ASSERT_EQ(lines.size(), 11u) << python_output(reader, {file});
  EXPECT_EQ(lines[0], "size 7631");
  EXPECT_EQ(lines[1], "mode 0o600 0o700");
  EXPECT_EQ(lines[2], "section 1 SETTINGS 1 2028 True");
  EXPECT_EQ(lines[3], "section 2 SETTINGS 2 1116 True");
  EXPECT_EQ(lines[4], "section 3 SETTINGS 3 4427 True");
  EXPECT_EQ(lines[5], "s1 0 10.0.0.5 255.255.255.0 10.0.0.1 1 255.255.255.255 3 0 False");
  // The 96 zeros are the 48 bytes of login data in hex: the 0x55 set above must not reach the file
  // while second_login is 0.
  EXPECT_EQ(lines[6], "s2 8.8.8.8 4 J\xc3\xbcrgen \xf0\x9f\x98\x80 0123456789abcdef0123456789abcdef 0 " +
                          std::string(96, '0') + " 0");
  // Six texts joined by five bars; only the first and the last are set, so the four between them
  // are empty.
  EXPECT_EQ(lines[7], "s3 Cam|||||spk -7 4321 crash.example 000000000000");
  EXPECT_EQ(lines[8], "addr 2 c0000201000000000000000000000000 443");
  EXPECT_EQ(lines[9], "addr 30 20010db8000000000000000000000005 8443");  // the file's own IPv6 number
  // Shows the first 8 token bytes, the sequence number and the credentials flag. The two False
  // values cover bytes 3096 to 3127 and 3678 to 4421, which the builder leaves unused.
  EXPECT_EQ(lines[10], "s3b ab00000000000000 20000123 1 False False");

  // Read back by our own loader: the same values.
  model_settings_set_defaults();
  // The defaults were put back just before, so the values checked below can only have come from
  // the file; l still refers to the same settings.
  model_settings_load_from_mmc();
  EXPECT_EQ(l.dhcp, 0u);
  EXPECT_EQ(l.net_port_speed, 3u);
  EXPECT_EQ(l.unlock_pin[0], static_cast<qz_wchar>('4'));
  EXPECT_EQ(l.im_seq_num, 20000123u);
  EXPECT_EQ(l.cached_credentials, 1);
  EXPECT_EQ(qz_sock_addr_get_port(&l.ocr_hosts[1]), 8443);
  EXPECT_EQ(qz_sock_addr_get_family(&l.ocr_hosts[1]), AF_INET6);
  // Set to 1 before the save, but the file holds one flag for both halves of the login, and that
  // was 0.
  EXPECT_EQ(l.auto_login, 0);

  // The token goes only with its flag.
  l.token_present = 0;
  // The token bytes are left in the model, and only the flag decides whether the builder copies
  // them.
  settings_build_image(&l, image);
  ASSERT_TRUE(settings_save(0, image, sizeof image));
  EXPECT_EQ(split_lines(python_output(reader, {file}))[10], "s3b 0000000000000000 20000123 1 False False");
}

TEST_F(SettingsTest, PythonWrittenFileLoads) {
  write_with_python({});
  // Opens the mode up on purpose: the check at the end of the test expects the load itself to
  // bring it back to 0600.
  chmod(file.c_str(), 0644);
  log_capture log(DEBUG_LEVEL_INFO);
  model_settings_load_from_mmc();
  model_local_settings_t &l = local();
  EXPECT_EQ(l.dhcp, 0u);
  // Addresses stay in network byte order in the file and in the model, so ntohl is needed before
  // comparing with a plain number.
  EXPECT_EQ(ntohl(l.static_ip), 0x0A010203u);
  EXPECT_EQ(l.pc_port_speed, 3u);
  EXPECT_EQ(ntohl(l.nameserver), 0x09090909u);
  EXPECT_EQ(l.language, 2u);
  EXPECT_STREQ(l.suid, "SUID1234");
  qz_wchar want[16];
  qz_mbstowcs(want, "N\xc3\xb6rd \xf0\x9f\x98\x80", 16);
  EXPECT_EQ(qz_wcscmp(l.user_name, want), 0);
  EXPECT_TRUE(l.auto_login && l.second_login);
  // The writer stores the bytes 0 to 47, so the last one proves that the whole block was copied.
  EXPECT_EQ(l.login_data[47], 47);
  EXPECT_EQ(l.login_value, 77u);
  EXPECT_STREQ(l.camera_name, "cam");
  EXPECT_EQ(l.microphone_gain, 42);
  EXPECT_EQ(l.unlock_pin[3], static_cast<qz_wchar>('4'));
  EXPECT_STREQ(l.ocr_host, "ocr.local");
  EXPECT_EQ(qz_sock_addr_get_port(&l.ocr_hosts[0]), 443);
  EXPECT_EQ(qz_sock_addr_get_family(&l.ocr_hosts[1]), AF_INET6);
  // The writer puts family 99 at payload byte 3430, which is 3390 + 2 * 20 and so the third slot.
  // An unknown family must leave that address invalid without spoiling the rest of the section.
  EXPECT_FALSE(qz_sock_addr_is_valid(&l.ocr_hosts[2]));
  EXPECT_TRUE(log.has("Unsupported family 99 loading qz_sock_addr."));
  EXPECT_EQ(l.zel_mac[5], 0x0f);
  EXPECT_TRUE(l.token_present);
  EXPECT_EQ(l.im_seq_num, 31337u);
  EXPECT_EQ(l.cached_credentials, 0);
  // Secrets stay out of the log.
  EXPECT_TRUE(log.has("Unlock PIN:  set"));
  EXPECT_FALSE(log.has("PIN:  1234"));
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Two older shapes of the file must load without counting as damage: section 1 with a 16-byte
// header, and a section 3 that ends early.
TEST_F(SettingsTest, LegacyAndShortSectionsLoad) {
  write_with_python({"legacy1", "short3"});
  model_settings_load_from_mmc();
  EXPECT_TRUE(damaged_copies().empty());
  model_local_settings_t &l = local();
  EXPECT_EQ(ntohl(l.gateway), 0x0A010201u);  // the old header without a size word
  // The last word of the 32-byte old payload, so it is right only if the whole payload was moved
  // into place.
  EXPECT_EQ(l.pc_port_speed, 3u);
  EXPECT_STREQ(l.camera_id, "cid");
  EXPECT_EQ(l.microphone_gain, 42);  // size 3076: gain, but nothing after it
  // The pin starts at byte 3076, exactly where the short payload ends. The writer did put 1234
  // there, but those bytes lie outside the checked size and must be cleared before use.
  EXPECT_EQ(l.unlock_pin[0], 0u);
  EXPECT_EQ(l.ocr_host[0], 0);
  EXPECT_EQ(l.zel_mac[0], 0);
  EXPECT_FALSE(l.token_present);
  // The cleared field would read as 0; the default 20000000 is expected to stand instead.
  EXPECT_EQ(l.im_seq_num, 20000000u);
  EXPECT_EQ(l.cached_credentials, l.token_present);
}

// Each case spoils section 2 in its own way and expects sections 1 and 3 to load as usual.
TEST_F(SettingsTest, DamagedSectionsAreIgnoredAlone) {
  struct {
    std::vector<std::string> flags;
    const char *warning;
  } cases[] = {
      {{"badcrc2"}, "CRC mismatch"},
      {{"hugesize2"}, "Settings larger then expected"},  // size + 20 would wrap
      {{"ns0"}, "Ignoring invalid nameserver (0.0.0.0, using=8.8.8.8)"},
  };
  for (const auto &c : cases) {
    // Without this, values loaded by the case before could hide a section that was not loaded.
    model_settings_set_defaults();
    write_with_python(c.flags);
    log_capture log(DEBUG_LEVEL_WARNING);
    model_settings_load_from_mmc();
    EXPECT_TRUE(log.has(c.warning)) << c.warning;
    EXPECT_EQ(ntohl(local().nameserver), 0x08080808u) << c.warning;
    EXPECT_EQ(local().dhcp, 0u) << c.warning;       // section 1 still loads
    EXPECT_EQ(local().im_seq_num, 31337u) << c.warning;  // and section 3
    bool section2_bad = c.flags[0] != "ns0";
    EXPECT_EQ(log.has("Force auto-discovery to on"), section2_bad) << c.warning;
    // The writer stores 0 for auto-discovery in section 1, so a 1 here can only come from forcing
    // it on after section 2 was lost.
    EXPECT_EQ(local().auto_discovery, section2_bad ? 1u : 0u) << c.warning;
    // A damaged file is kept beside it, byte for byte; a bad value in a
    // sound section is no damage.
    std::vector<std::string> kept = damaged_copies();
    ASSERT_EQ(kept.size(), section2_bad ? 1u : 0u) << c.warning;
    if (!section2_bad) continue;
    EXPECT_EQ(read_whole(kept[0]), read_whole(file));
    struct stat st;
    ASSERT_EQ(stat(kept[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The next case counts the copies again, so none may be left over.
    for (const std::string &copy : kept) unlink(copy.c_str());
  }
  // Only the newest three copies stay.
  write_with_python({"badcrc2"});
  std::vector<std::string> seen;
  // Loading does not repair the file, so each of the five loads finds the damage again and keeps
  // another copy. Copies already pruned are gone from the folder, so seen gathers the names as
  // they appear.
  for (int load = 0; load < 5; load++) {
    model_settings_load_from_mmc();
    for (const std::string &copy : damaged_copies())
      if (std::find(seen.begin(), seen.end(), copy) == seen.end()) seen.push_back(copy);
  }
  // Five different names show that loads in quick succession do not overwrite each other's copy.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(damaged_copies(), std::vector<std::string>(seen.end() - 3, seen.end()));
  for (const std::string &copy : damaged_copies()) unlink(copy.c_str());
}

// SetUp has removed the file. The message is logged at debug level, so the capture has to go that
// low to see it.
TEST_F(SettingsTest, MissingFileKeepsDefaults) {
  log_capture log(DEBUG_LEVEL_DEBUG);
  model_settings_load_from_mmc();
  EXPECT_TRUE(log.has("No settings file"));
  EXPECT_EQ(local().auto_discovery, 1u);
  EXPECT_EQ(local().dhcp, 1u);
  EXPECT_EQ(local().microphone_gain, -1);
  EXPECT_EQ(local().im_seq_num, 20000000u);
}

// The save is only queued when the call returns, so the test polls for the file and then checks
// what was written.
TEST_F(SettingsTest, SaveToMmcWritesOnTheBlockingThreadAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(blocking_task_create());
  local().im_seq_num = 4242;
  ASSERT_TRUE(model_settings_save_to_mmc());
  local().im_seq_num = 1;  // a later change does not reach the queued snapshot
  std::string out;
  wait_until(
      [&] {
        // The file gets its name by rename once it is complete, so as soon as it can be opened it
        // is safe to parse.
        if (access(file.c_str(), R_OK) == 0) out = python_output(reader, {file});
        return !out.empty();
      },
      std::chrono::seconds(20), std::chrono::milliseconds(20));
  auto lines = split_lines(out);
  // Two fewer lines than in the first test, because no host addresses are set; s3b is therefore at
  // index 8.
  ASSERT_EQ(lines.size(), 9u) << out;
  // The spaces around the number keep it from matching inside a longer one.
  EXPECT_NE(lines[8].find(" 4242 "), std::string::npos) << lines[8];
  // The search text ends in a dot, so settings.dat itself does not match but any name with a
  // suffix, such as the temporary one, does.
  DIR *dir = opendir(model_test_env::get().data.c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent *e = readdir(dir)) EXPECT_EQ(std::string(e->d_name).find("settings.dat."), std::string::npos);
  closedir(dir);
}

// Hands out eight buffers in turn, so a result stays valid until the eighth call after it. The
// calls below need at most four at once.
const qz_wchar *w(const char *text) {
  static qz_wchar buffers[8][64];
  static int next;
  qz_wchar *b = buffers[next++ % 8];
  qz_mbstowcs(b, text, 64);
  return b;
}

TEST_F(SettingsTest, NetworkOptions) {
  struct {
    const char *ip, *mask, *gw, *ns;
    const char *error;
  } cases[] = {
      {"10.0.0.255", "255.255.255.0", "10.0.0.1", "10.0.0.2", "Static IP is the subnet broadcast address"},
      {"127.0.0.5", "255.0.0.0", "127.0.0.1", "10.0.0.2", "Static IP is not valid (127.0.0.5)"},
      {"10.0.0.5", "255.0.255.0", "10.0.0.1", "10.0.0.2", "Static netmask address is not valid (255.0.255.0)"},
      {"10.0.0.5", "255.255.255.0", "224.0.0.1", "10.0.0.2", "Static gateway is not valid (224.0.0.1)"},
      {"10.0.0.5", "255.255.255.0", "10.0.0.1", "0.0.0.0", "Static nameserver is not valid (0.0.0.0)"},
      {"10.0.0.5", "255.255.255.0", "10.0.1.1", "10.0.0.2", "IP and gateway are not on the same subnet"},
  };
  char error[256];
  for (const auto &c : cases) {
    EXPECT_FALSE(model_settings_set_network(false, true, w(c.ip), w(c.mask), w(c.gw), w(c.ns), nullptr, nullptr, 0,
                                            0, error, sizeof error));
    EXPECT_NE(std::string(error).find(c.error), std::string::npos) << error;
  }
  EXPECT_TRUE(model_settings_set_network(false, true, w("10.0.0.5"), w("255.255.255.0"), w("10.0.0.1"),
                                         w("10.0.0.2"), nullptr, nullptr, 1, 2, error, sizeof error));
  EXPECT_STREQ(error, "");
  EXPECT_EQ(ntohl(local().static_ip), 0x0A000005u);
  // The same values a second time return false with an empty error: nothing changed. A caller has
  // to look at the text to tell this from a refusal.
  EXPECT_FALSE(model_settings_set_network(false, true, w("10.0.0.5"), w("255.255.255.0"), w("10.0.0.1"),
                                          w("10.0.0.2"), nullptr, nullptr, 1, 2, error, sizeof error));
  EXPECT_STREQ(error, "");
  EXPECT_FALSE(model_settings_set_network(true, false, nullptr, nullptr, nullptr, nullptr, w("10.1.1.1"),
                                          w("aa:bb:cc:dd:ee:ff"), 0, 0, error, sizeof error));
  EXPECT_NE(std::string(error).find("Invalid to set both IP and zel MAC"), std::string::npos);
  EXPECT_FALSE(model_settings_set_network(true, false, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          w("aa:bb:cc:dd:ee"), 0, 0, error, sizeof error));
  EXPECT_NE(std::string(error).find("MAC address is not valid"), std::string::npos);
  // Upper and lower case digits may be mixed. Setting the MAC also leaves the provisioning address
  // at all ones, as checked below.
  EXPECT_TRUE(model_settings_set_network(true, false, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         w("aa:BB:cc:dd:ee:0f"), 0, 0, error, sizeof error));
  EXPECT_EQ(local().zel_mac[1], 0xBB);
  EXPECT_EQ(local().provisioning_ip, 0xFFFFFFFFu);
  EXPECT_FALSE(model_settings_set_network(true, true, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 6, 0,
                                          error, sizeof error));
  EXPECT_STREQ(error, "net port speed is not valid");
  EXPECT_TRUE(model_settings_zel_mac_valid(w("00:1A:2b:3C:4d:5E")));
  // A trailing colon, and in the next line a missing one, must both fail: the form has to match
  // exactly.
  EXPECT_FALSE(model_settings_zel_mac_valid(w("00:1A:2b:3C:4d:5E:")));
  EXPECT_FALSE(model_settings_zel_mac_valid(w("001A:2b:3C:4d:5E")));
}

// A burst of pushed-setting changes arms one timer, 5 s after the first.
TEST_F(SettingsTest, SaveToPbxIsScheduledOnceForABurst) {
  ASSERT_EQ(ploop_create(), ERROR_SUCCESS);
  log_capture log(DEBUG_LEVEL_TRACE);
  // Taken before the first call, so all the waits below count from one fixed point rather than
  // adding up.
  qz_time start = time_internal_clock();
  model_settings_schedule_save_to_pbx();
  ploop_until(start + qz_dur_from_ms(1000));
  model_settings_schedule_save_to_pbx();
  ploop_until(start + qz_dur_from_ms(4500));
  // At 4.5 s the first timer is still pending. If a call pushed the timer back, it would now be
  // due at 9.5 s and the check after 5.5 s would fail.
  model_settings_schedule_save_to_pbx();
  EXPECT_EQ(log.count("Schedule save to pbx timer (5000ms)"), 1);
  EXPECT_EQ(log.count("Save to pbx alreaded scheduled"), 2);
  ploop_until(start + qz_dur_from_ms(5500));
  model_settings_schedule_save_to_pbx();  // fired: a new burst arms it again
  EXPECT_EQ(log.count("Schedule save to pbx timer (5000ms)"), 2);
  ploop_destroy();
}

// Each table is tried at its last valid index and one past it. Valid indexes give consecutive ids,
// such as 445 to 449 for speeds 0 to 4, and an index past the end gives 1.
TEST_F(SettingsTest, DisplayEntries) {
  EXPECT_EQ(model_settings_port_speed_to_string(0), 445u);
  EXPECT_EQ(model_settings_port_speed_to_string(4), 449u);
  EXPECT_EQ(model_settings_port_speed_to_string(5), 1u);
  EXPECT_EQ(model_settings_sort_order_to_string(2), 456u);
  EXPECT_EQ(model_settings_sort_order_to_string(3), 1u);
  EXPECT_EQ(model_settings_ringtone_to_string(7), 466u);
  EXPECT_EQ(model_settings_ringtone_to_string(8), 1u);
}

}  // namespace
