#pragma once
// The public JSON parsing suite against a reader: every text it calls valid
// reads, to the value Python reads (integers outside 64 bits as the nearest
// double), and every text it calls invalid is refused; the undecided ones
// only must not crash. Call inside a test.

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/python_oracle.h"
#include "tests/support/temp_dir.h"
#include "tests/support/testdata.h"

// read: whether the text reads, and if so its value as JSON text in *written
// (empty when it cannot be written); *why names a refusal of a valid text.
using JsonSuiteReader = std::function<bool(const std::string &text, std::string *written, std::string *why)>;

inline void expect_json_parsing_suite(const std::string &dir, const JsonSuiteReader &read) {
  DIR *d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  std::vector<std::string> names;
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0 && name[1] == '_') names.push_back(name);
  }
  closedir(d);
  ASSERT_GT(names.size(), 300u);
  temp_dir tmp{"qz_json_suite"};
  std::ofstream values(tmp.path + "/ours.txt");
  size_t valid = 0;
  for (const std::string &name : names) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string written, why;
    bool ok = read(text.str(), &written, &why);
    if (name[0] == 'y') {
      valid++;
      EXPECT_TRUE(ok) << name << ": " << why;
      if (ok && !written.empty()) values << name << "\t" << written << "\n";
    }
    if (name[0] == 'n') {
      EXPECT_FALSE(ok) << name;
    }
  }
  values.close();
  std::string differing = python_output(
      "import json, sys, os\n"
      "def norm(v):\n"
      "    if isinstance(v, bool) or v is None: return v\n"
      "    if isinstance(v, int): return v if -2**63 <= v < 2**64 else float(v)\n"
      "    if isinstance(v, list): return [norm(x) for x in v]\n"
      "    if isinstance(v, dict): return {k: norm(x) for k, x in v.items()}\n"
      "    return v\n"
      "n = 0\n"
      "for line in open(sys.argv[2], encoding='utf-8'):\n"
      "    name, ours = line.rstrip('\\n').split('\\t', 1)\n"
      "    n += 1\n"
      "    theirs = json.loads(open(os.path.join(sys.argv[1], name), 'rb').read())\n"
      "    if norm(theirs) != json.loads(ours): print(name, ours)\n"
      "print(n, 'compared')\n",
      {dir, tmp.path + "/ours.txt"});
  EXPECT_EQ(differing, std::to_string(valid) + " compared\n");
}
