// Which of the supervisor's arguments go to the core and which to the user
// interface: a dial URL is the interface's to open, and the interface must
// reach the core's local API on the core's port.
#include <strings.h>

#include <cctype>
#include <initializer_list>
#include <cstring>

#include "phone/hollin/common/hum.h"

namespace {

bool is_dial_url(const char *word) {
  return strncasecmp(word, "quorvane:", 9) == 0 || strncasecmp(word, "hollin:", 7) == 0;
}

// The core's own option takes a URL as its value: that one stays the core's.
bool takes_url_value(const char *option) {
  return strcmp(option, "--dial-uri") == 0 || strcmp(option, "--dial_uri") == 0;
}

// The value of --control-ports in one word ("--control-ports=a,b") or the
// next; null when the word is not that option.
const char *control_ports_value(int argc, char **argv, int *i) {
  for (const char *name : {"--control-ports", "--control_ports"}) {
    size_t n = strlen(name);
    if (strncmp(argv[*i], name, n) != 0) continue;
    if (argv[*i][n] == '=') return argv[*i] + n + 1;
    if (argv[*i][n] == '\0' && *i + 1 < argc) return argv[++*i];
  }
  return nullptr;
}

}  // namespace

void hum_split_arguments(int argc, char **argv, hum_arguments *out) {
  *out = {};
  const char *ports = nullptr;
  for (int i = 1; i < argc; i++) {
    if (is_dial_url(argv[i]) && !(i > 1 && takes_url_value(argv[i - 1]))) {
      if (out->dial_url == nullptr) out->dial_url = argv[i];
      continue;
    }
    int last = i;  // the option's value word, when it has one, is the core's too
    if (const char *value = control_ports_value(argc, argv, &last)) ports = value;
    for (; i <= last; i++) {
      if (out->core_count < HUM_MAX_CORE_ARGS) out->core[out->core_count] = argv[i];
      out->core_count++;
    }
    i = last;
  }
  // The first port, when it is a port number.
  if (ports != nullptr) {
    size_t n = 0;
    while (isdigit(static_cast<unsigned char>(ports[n])) && n < 5) n++;
    if (n > 0 && (ports[n] == '\0' || ports[n] == ',')) {
      memcpy(out->control_port, ports, n);
      out->control_port[n] = '\0';
    }
  }
}
