#pragma once
// The recording fake of the core's local API (fake_local_api.py) as a test
// object: started on a free loopback port with a script of answers, passing
// what the script does not answer to a real core's port when given one, and
// stopped with the object. Its records are read back by Python's json.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/python_oracle.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"
#include "tests/support/wait.h"

#ifndef QZ_SOURCE_DIR
#error "fake_local_api.h needs QZ_SOURCE_DIR"
#endif

class FakeLocalApi {
 public:
  // script: the fake's JSON script ({"actions": {...}}); core_port 0: no core;
  // extra: more of the fake's options (its own port, the core's address).
  explicit FakeLocalApi(const std::string &script = "{}", int core_port = 0,
                        const std::vector<std::string> &extra = {}) {
    namespace fs = std::filesystem;
    fs::path dir = folder_.path;
    std::ofstream(dir / "script.json") << script;
    std::vector<std::string> args = {"python3", std::string(QZ_SOURCE_DIR) + "/tests/support/fake_local_api.py",
                                     "--script", (dir / "script.json").string(), "--record", record(),
                                     "--ready-file", (dir / "ready.json").string()};
    if (core_port) {
      args.push_back("--core-port");
      args.push_back(std::to_string(core_port));
    }
    args.insert(args.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<test_process>(args);
    if (wait_until([&] { return fs::exists(dir / "ready.json"); }, test_wait_limit, std::chrono::milliseconds(20)))
      port_ = atoi(python_output("import json,sys; print(json.load(open(sys.argv[1]))['port'])",
                                 {(dir / "ready.json").string()})
                       .c_str());
  }
  int port() const { return port_; }
  std::string record() const { return (std::filesystem::path(folder_.path) / "record.jsonl").string(); }

  // For each recorded request, the Python expression over r (the record,
  // with r["json"] the body read as JSON when it is), printed as JSON text.
  std::vector<std::string> recorded(const std::string &what) const { return read(record(), what); }
  // The same over the core's answers to the POSTs passed on to it: r holds
  // "path", "body", "status" and "answer", with r["json"] the body read as
  // JSON and r["reply"] the answer read as JSON (None when they are not).
  std::vector<std::string> answered(const std::string &what) const { return read(record() + ".answers", what); }

 private:
  static std::vector<std::string> read(const std::string &path, const std::string &what) {
    std::string out = python_output(
        "import json, os, sys\n"
        "path = sys.argv[1]\n"
        "if os.path.exists(path):\n"
        "    for line in open(path, encoding='utf-8'):\n"
        "        r = json.loads(line)\n"
        "        try:\n"
        "            r['json'] = json.loads(r['body'])\n"
        "        except ValueError:\n"
        "            r['json'] = None\n"
        "        try:\n"
        "            r['reply'] = json.loads(r.get('answer', ''))\n"
        "        except ValueError:\n"
        "            r['reply'] = None\n"
        "        print(json.dumps(eval(sys.argv[2], {}, {'r': r}), sort_keys=True))\n"
        "print('end')\n",
        {path, what});
    std::vector<std::string> lines = split_lines(out);
    if (!lines.empty() && lines.back() == "end") lines.pop_back();
    return lines;
  }

  temp_dir folder_{"fakeapi_"};
  std::unique_ptr<test_process> proc_;
  int port_ = 0;
};
