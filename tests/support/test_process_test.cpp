// The peer-process helpers against a child that writes one line at a time
// and waits until the reader took it, as a busy machine's scheduling can
// make any chatty child do: every line is a read of its own.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_process.h"

namespace {

// A pipe of one page is writable again only once its reader emptied it.
const char *const one_line_a_read =
    "import fcntl, os, select, sys\n"
    "fcntl.fcntl(1, fcntl.F_SETPIPE_SZ, 4096)\n"
    "taken = select.poll()\n"
    "taken.register(1, select.POLLOUT)\n"
    "for i in range(int(sys.argv[1])):\n"
    "    os.write(1, b'line %d\\n' % i)\n"
    "    if not taken.poll(60000):\n"
    "        sys.exit('the reader took no line for a minute')\n"
    "os.write(1, b'end\\n')\n";

TEST(TestProcess, AChildWritingOneLineAReadIsReadToItsEnd) {
  std::string out;
  ASSERT_TRUE(test_run({"python3", "-c", one_line_a_read, "1500"}, &out)) << out.substr(out.size() - 200);
  EXPECT_NE(out.find("line 1499\nend\n"), std::string::npos) << out.substr(out.size() - 200);

  test_process p({"python3", "-c", one_line_a_read, "1500"});
  EXPECT_TRUE(p.wait_for("end\n", 300)) << p.output.substr(p.output.size() - 200);
  // A text that never comes ends the wait with the output.
  EXPECT_FALSE(p.wait_for("never written", 300));
  EXPECT_TRUE(p.eof);
}

}  // namespace
