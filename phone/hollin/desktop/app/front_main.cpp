// quorvane-u: a second start hands over to the running interface without
// loading the interface's libraries, which take a few hundred milliseconds
// to load (the web engine's most of them); any other start becomes the
// interface, quorvane-u-app beside this program, with the same process and
// arguments.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "phone/hollin/desktop/app/activate/ActivateClient.h"
#include "phone/hollin/desktop/app/activate/AppOptions.h"

int main(int argc, char **argv) {
  AppOptions options;
  std::string error;
  if (parseAppOptions(argc, argv, &options, &error) && options.activate)
    return runActivateClient(instanceSocketPath(), options.dialUrl);
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  std::string app(self);
  app = app.substr(0, app.rfind('/') + 1) + "quorvane-u-app";
  // argv[0] stays: the interface keeps its name, and reports the options.
  execv(app.c_str(), argv);
  fprintf(stderr, "quorvane-u: cannot start %s: %s\n", app.c_str(), strerror(errno));
  return 1;
}
