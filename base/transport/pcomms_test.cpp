#include "base/transport/pcomms.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "base/qzc/os/os_socket.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/support/test_process.h"
#include "base/transport/pcomms_uds.h"

// Fault injection. The transport calls the platform's poll, so this program
// puts its own in front of it: while armed on this thread, a call that
// watches one descriptor for exactly `events` fails with `error`, `times`
// times; every other call passes through.
struct poll_fault {
  short events = 0;
  int error = 0;
  int times = 0;
};
thread_local poll_fault armed_poll;

extern "C" int poll(pollfd *fds, nfds_t count, int timeout) {
  using poll_call = int (*)(pollfd *, nfds_t, int);
  static const auto real = reinterpret_cast<poll_call>(dlsym(RTLD_NEXT, "poll"));
  if (armed_poll.times > 0 && count == 1 && fds[0].events == armed_poll.events) {
    armed_poll.times--;
    errno = armed_poll.error;
    return -1;
  }
  return real(fds, count, timeout);
}

namespace {

// Arms a poll fault for the life of the object.
struct poll_fault_scope {
  poll_fault_scope(short events, int error, int times) { armed_poll = {events, error, times}; }
  ~poll_fault_scope() { armed_poll = {}; }
};

// Replaces one of the transport's socket calls for the life of the object.
template <typename Call>
struct call_override {
  call_override(Call *slot, Call replacement) : slot(slot), saved(*slot) { *slot = replacement; }
  ~call_override() { *slot = saved; }
  Call *slot;
  Call saved;
};

// An independent peer: speaks the frame layout and the type-to-socket table
// from its own description, driven by lines on its standard input.
const char *const peer_script = R"PY(
import os, select, socket, sys, time
mode, base = sys.argv[1], sys.argv[2]
paths = [base + str(i) for i in range(7)]
def lane(t):
    table = {3: 0, 64: 2, 65: 2, 82: 2, 80: 3, 81: 3, 52: 4, 53: 4, 54: 4, 55: 4, 228: 4, 4: 5, 1: 6, 2: 6}
    return table.get(t, 1)
def frame(t, stream, n):
    body = bytes((t + i) % 251 for i in range(n))
    f = bytes([0, 0, 1, 0, t, stream]) + n.to_bytes(2, 'little') + bytes(12) + body
    return f + bytes(1536 - len(f))
def say(*words):
    print(*words, flush=True)
socks = [None] * 7
listeners = []
if mode == 'server':
    for p in paths:
        l = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM); l.bind(p); l.listen(1); listeners.append(l)
    say('listening')
def connect(first, last):
    for i in range(first, last):
        if mode == 'server':
            socks[i], _ = listeners[i].accept()
        else:
            socks[i] = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM); socks[i].connect(paths[i])
    say('connected', last)
def recv_frame(s):
    data = b''
    while len(data) < 1536:
        chunk = s.recv(1536 - len(data))
        if not chunk: return None
        data += chunk
    return data
for line in sys.stdin:
    w = line.split()
    if not w: continue
    cmd = w[0]
    if cmd == 'user':
        os.setgid(int(w[1])); os.setuid(int(w[1])); say('user', os.getuid())
    elif cmd == 'connect':
        connect(int(w[1]), int(w[2]))
    elif cmd == 'send':
        t, stream, n = int(w[1]), int(w[2]), int(w[3])
        f = frame(t, stream, n)
        cut = int(w[4]) if len(w) > 4 else 1536
        socks[lane(t)].sendall(f[:cut]); say('sent', t, cut)
    elif cmd == 'pause':
        time.sleep(int(w[1]) / 1000)
    elif cmd == 'burst':
        t, stream, n, count = int(w[1]), int(w[2]), int(w[3]), int(w[4])
        socks[lane(t)].sendall(b''.join(frame(t, stream, n + k) for k in range(count))); say('sent-burst', t, count)
    elif cmd == 'rest':
        t, stream, n, cut = int(w[1]), int(w[2]), int(w[3]), int(w[4])
        socks[lane(t)].sendall(frame(t, stream, n)[cut:]); say('sent-rest', t)
    elif cmd == 'recv':
        for _ in range(int(w[1])):
            ready, _, _ = select.select([s for s in socks if s], [], [])
            s = ready[0]
            f = recv_frame(s)
            if f is None:
                say('eof', socks.index(s)); break
            t, stream, n = f[4], f[5], int.from_bytes(f[6:8], 'little')
            ok = f[:4] == bytes([0, 0, 1, 0]) and f == frame(t, stream, n)
            say('frame', socks.index(s), t, stream, n, 'ok' if ok else 'bad')
    elif cmd == 'wait-eof':
        say('eof', 0 if socks[0].recv(1) == b'' else 'data')
    elif cmd == 'close':
        for i in range(7):
            if socks[i]: socks[i].close(); socks[i] = None
        say('closed')
)PY";

// Frames as the peer builds them.
std::vector<uint8_t> make_frame(uint8_t type, uint8_t stream, uint16_t n) {
  std::vector<uint8_t> f(PCOMMS_FRAME_SIZE, 0);
  f[2] = 1;
  f[4] = type;
  f[5] = stream;
  f[6] = static_cast<uint8_t>(n & 0xff);
  f[7] = static_cast<uint8_t>(n >> 8);
  for (uint16_t i = 0; i < n; i++) f[PCOMMS_FRAME_HEADER_SIZE + i] = static_cast<uint8_t>((type + i) % 251);
  return f;
}

struct peer : test_process {
  peer(const char *mode, const std::string &base) : test_process({"python3", "-c", peer_script, mode, base}) {}
  // Sends a command and waits for a whole line holding the answer; a loaded
  // machine can take many seconds to start the interpreter.
  bool ask(const std::string &command, const std::string &answer) {
    size_t from = output.size();
    send(command + "\n");
    for (int i = 0; i < 400; i++) {
      size_t at = output.find(answer, from);
      if (at != std::string::npos && output.find('\n', at) != std::string::npos) return true;
      pump(100);
    }
    return false;
  }
};

// The back end has no teardown (a link lives as long as its process): keep
// every instance reachable so that leak checking stays quiet.
pcomms instances[32];
int instances_used = 0;

class Pcomms : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path.empty());
    dir = tmp.path;
    base = dir + "/quorvanev";
  }

  pcomms *make(uint8_t role) {
    if (instances_used == static_cast<int>(std::size(instances))) std::abort();  // raise the count above
    pcomms *pc = &instances[instances_used++];
    made(pc, role);
    return pc;
  }
  void made(pcomms *pc, uint8_t role) {
    ASSERT_EQ(pcomms_create(pc, "unix_domain_socket"), ERROR_SUCCESS);
    pcomms_uds_params params{};
    params.role = role;
    for (int i = 0; i < PCOMMS_UDS_SOCKETS; i++)
      ASSERT_EQ(qz_sock_addr_construct_unix_path(&params.addresses[i], (base + std::to_string(i)).c_str()),
                ERROR_SUCCESS);
    ASSERT_EQ(pcomms_init(pc, &params), ERROR_SUCCESS);
  }
  // Accepts until connected; each wait is short, the count bounds a fault.
  bool accept_all(pcomms *pc) {
    for (int i = 0; i < 300; i++)
      if (pcomms_connect(pc, 100) == ERROR_SUCCESS) return true;
    return false;
  }
  // A server with the peer connected on all seven sockets.
  pcomms *linked_server(peer *p) {
    pcomms *pc = make(PCOMMS_UDS_ROLE_SERVER);
    pcomms_connect(pc, 0);
    EXPECT_TRUE(p->ask("connect 0 7", "connected 7"));
    EXPECT_TRUE(accept_all(pc));
    return pc;
  }
  // Services the link until a frame waits on the channel.
  error_code recv_frame(pcomms *pc, std::vector<uint8_t> *frame, int channel) {
    frame->assign(PCOMMS_FRAME_SIZE, 0);
    error_code err = ERROR_TRY_AGAIN;
    for (int i = 0; i < 100 && err == ERROR_TRY_AGAIN; i++) {
      pcomms_update(pc);
      err = pcomms_recv(pc, frame->data(), channel, 0);
    }
    return err;
  }
  temp_dir tmp{"qzpc"};
  std::string dir, base;
};

const uint8_t all_types[] = {3, 17, 64, 65, 82, 80, 81, 52, 53, 54, 55, 228, 4, 1, 2, 0, 255};

TEST_F(Pcomms, FramesTravelOnTheSocketOfTheirTypeBothWays) {
  pcomms *pc = make(PCOMMS_UDS_ROLE_SERVER);
  EXPECT_EQ(pcomms_connect(pc, 0), ERROR_TIMEOUT);  // no client yet; callable again
  EXPECT_FALSE(pcomms_is_connected(pc));
  peer p("client", base);
  ASSERT_TRUE(p.ask("connect 0 7", "connected 7")) << p.output;
  ASSERT_TRUE(accept_all(pc));
  EXPECT_TRUE(pcomms_is_connected(pc));
  for (uint8_t type : all_types) {
    SCOPED_TRACE(type);
    int lane = pcomms_uds_socket_for_type(type);
    // Peer to us: read on the channel of that socket.
    ASSERT_TRUE(p.ask("send " + std::to_string(type) + " 7 300", "sent"));
    std::vector<uint8_t> got;
    ASSERT_EQ(recv_frame(pc, &got, lane), ERROR_SUCCESS);
    EXPECT_EQ(got, make_frame(type, 7, 300));
    // Us to the peer: it names the socket the frame came in on.
    std::vector<uint8_t> out = make_frame(type, 255, PCOMMS_FRAME_DATA_SIZE);
    ASSERT_EQ(pcomms_send(pc, out.data(), 0), ERROR_SUCCESS);
    std::string want = "frame " + std::to_string(lane) + " " + std::to_string(type) + " 255 1516 ok";
    ASSERT_TRUE(p.ask("recv 1", "frame")) << p.output;
    EXPECT_NE(p.output.find(want), std::string::npos) << p.output;
    p.output.clear();
  }
  const uint8_t expected[][2] = {{3, 0}, {17, 1}, {80, 3}, {64, 2}, {228, 4}, {4, 5}, {2, 6}};
  for (const auto &e : expected) EXPECT_EQ(pcomms_uds_socket_for_type(e[0]), e[1]);
}

// A reader's loop can sleep on the wake descriptor: it polls readable once
// the peer's frame is on a socket, and quiet again once the link took it in.
TEST_F(Pcomms, WakeDescriptorIsReadableWhileAFrameWaitsInASocket) {
  EXPECT_EQ(pcomms_uds_wake_descriptor(nullptr), -1);
  peer p("client", base);
  pcomms *pc = linked_server(&p);
  const int fd = pcomms_uds_wake_descriptor(pc);
  ASSERT_GE(fd, 0);
  auto readable = [&](int wait_ms) {
    pollfd w{fd, POLLIN, 0};
    return poll(&w, 1, wait_ms) > 0;
  };
  EXPECT_FALSE(readable(0));
  ASSERT_TRUE(p.ask("send 80 7 100", "sent"));
  EXPECT_TRUE(readable(10000));
  pcomms_update(pc);
  EXPECT_FALSE(readable(0));
  std::vector<uint8_t> got(PCOMMS_FRAME_SIZE);
  ASSERT_EQ(pcomms_recv(pc, got.data(), 3, 0), ERROR_SUCCESS);
  EXPECT_EQ(got, make_frame(80, 7, 100));
}

TEST_F(Pcomms, FrameSplitAcrossReadsIsDeliveredOnceWhole) {
  peer p("client", base);
  pcomms *pc = linked_server(&p);
  ASSERT_TRUE(pcomms_is_connected(pc));
  std::vector<uint8_t> got(PCOMMS_FRAME_SIZE);
  ASSERT_TRUE(p.ask("send 80 2 1200 1000", "sent 80 1000"));
  ASSERT_EQ(pcomms_update(pc), ERROR_SUCCESS);
  EXPECT_EQ(pcomms_recv(pc, got.data(), 3, 0), ERROR_TRY_AGAIN);
  ASSERT_TRUE(p.ask("rest 80 2 1200 1000", "sent-rest"));
  ASSERT_EQ(recv_frame(pc, &got, 3), ERROR_SUCCESS);
  EXPECT_EQ(got, make_frame(80, 2, 1200));
  pcomms_update(pc);
  EXPECT_EQ(pcomms_recv(pc, got.data(), 3, 0), ERROR_TRY_AGAIN);
}

TEST_F(Pcomms, PartialAcceptsAreKeptAcrossWaits) {
  pcomms *pc = make(PCOMMS_UDS_ROLE_SERVER);
  pcomms_connect(pc, 0);
  peer p("client", base);
  ASSERT_TRUE(p.ask("connect 0 3", "connected 3"));
  // Sockets 0 to 2 are accepted, then the wait runs out at socket 3.
  for (int i = 0; i < 3; i++) EXPECT_EQ(pcomms_connect(pc, 0), ERROR_TIMEOUT);
  ASSERT_TRUE(p.ask("connect 3 7", "connected 7"));
  ASSERT_TRUE(accept_all(pc));
  ASSERT_TRUE(p.ask("send 3 1 10", "sent"));
  std::vector<uint8_t> got;
  ASSERT_EQ(recv_frame(pc, &got, 0), ERROR_SUCCESS);
  EXPECT_EQ(got, make_frame(3, 1, 10));
}

// A client that got half way, closed and came back, as one does whose
// connect to a socket not yet bound failed: the link is the retry's on
// every socket, not the first try's dead ones beside the retry's later ones.
TEST_F(Pcomms, AClientThatGaveUpHalfWayIsReplacedWhollyByItsRetry) {
  pcomms *pc = make(PCOMMS_UDS_ROLE_SERVER);
  pcomms_connect(pc, 0);
  {
    peer first("client", base);
    ASSERT_TRUE(first.ask("connect 0 4", "connected 4"));
    for (int i = 0; i < 4; i++) EXPECT_EQ(pcomms_connect(pc, 0), ERROR_TIMEOUT);
    ASSERT_TRUE(first.ask("close", "closed"));
  }
  peer retry("client", base);
  ASSERT_TRUE(retry.ask("connect 0 7", "connected 7"));
  ASSERT_TRUE(accept_all(pc));
  for (uint8_t type : {uint8_t(3), uint8_t(1)}) {  // the first socket and the last
    SCOPED_TRACE(type);
    const int lane = pcomms_uds_socket_for_type(type);
    ASSERT_TRUE(retry.ask("send " + std::to_string(type) + " 4 20", "sent"));
    std::vector<uint8_t> got;
    ASSERT_EQ(recv_frame(pc, &got, lane), ERROR_SUCCESS);
    EXPECT_EQ(got, make_frame(type, 4, 20));
    std::vector<uint8_t> out = make_frame(type, 255, 8);
    ASSERT_EQ(pcomms_send(pc, out.data(), 0), ERROR_SUCCESS);
    ASSERT_TRUE(retry.ask("recv 1", "frame " + std::to_string(lane) + " " + std::to_string(type) + " 255 8 ok"))
        << retry.output;
  }
  EXPECT_TRUE(pcomms_is_connected(pc));
}

TEST_F(Pcomms, PeerThatClosesIsNoticedAndCanComeBack) {
  peer p("client", base);
  pcomms *pc = linked_server(&p);
  ASSERT_TRUE(pcomms_is_connected(pc));
  // A half frame, then the peer goes: the half must not prefix the next peer's frame.
  ASSERT_TRUE(p.ask("send 17 1 100 700", "sent 17 700"));
  ASSERT_TRUE(p.ask("close", "closed"));
  error_code err = ERROR_SUCCESS;
  for (int i = 0; i < 100 && err == ERROR_SUCCESS; i++) err = pcomms_update(pc);
  EXPECT_EQ(err, ERROR_NOT_CONNECTED);
  EXPECT_FALSE(pcomms_is_connected(pc));
  EXPECT_EQ(pcomms_update(pc), ERROR_SUCCESS);  // idle, not spinning on a dead socket
  ASSERT_TRUE(p.ask("connect 0 7", "connected 7"));
  ASSERT_TRUE(accept_all(pc));
  ASSERT_TRUE(p.ask("send 17 9 50", "sent"));
  std::vector<uint8_t> got;
  ASSERT_EQ(recv_frame(pc, &got, 1), ERROR_SUCCESS);
  EXPECT_EQ(got, make_frame(17, 9, 50));
  std::vector<uint8_t> out = make_frame(1, 255, 4);
  ASSERT_EQ(pcomms_send(pc, out.data(), 0), ERROR_SUCCESS);
  ASSERT_TRUE(p.ask("recv 1", "frame 6 1 255 4 ok")) << p.output;
}

// Each failure of the connection wait ends the link for good: a later connect
// does nothing and the link never reports connected. A signal only retries.
int accept_calls = 0;
int accept_error = 0;
int accept_failing(int fd, sockaddr *address, socklen_t *length) {
  if (accept_calls-- > 0) {
    errno = accept_error;
    return -1;
  }
  return qz_accept(fd, address, length);
}

int getsockopt_connect_refused(int fd, int level, int name, void *value, socklen_t *length) {
  if (level == SOL_SOCKET && name == SO_ERROR) {
    *static_cast<int *>(value) = ECONNREFUSED;
    return 0;
  }
  return qz_getsockopt(fd, level, name, value, length);
}

TEST_F(Pcomms, FailedConnectionWaitFailsTheLink) {
  struct Case {
    const char *name;
    uint8_t role;
    short poll_events;  // 0: the poll is left alone
    int error;          // of the poll or of the accept
    bool fail_accept;
    bool fail_connect;
    const char *logged;
  };
  const Case cases[] = {
      {"server poll", PCOMMS_UDS_ROLE_SERVER, POLLIN, ENOMEM, false, false, "poll() failed ([12]Cannot allocate memory)"},
      {"client poll", PCOMMS_UDS_ROLE_CLIENT, POLLOUT, EINVAL, false, false, "poll() failed ([22]Invalid argument)"},
      {"accept", PCOMMS_UDS_ROLE_SERVER, 0, ECONNABORTED, true, false, "os_accept() failed"},
      {"accept would block", PCOMMS_UDS_ROLE_SERVER, 0, EAGAIN, true, false, "os_accept() failed"},
      {"connect refused", PCOMMS_UDS_ROLE_CLIENT, 0, 0, false, true,
       "os_getsockopt() returned an error (error=111)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    base = dir + "/" + std::to_string(instances_used) + "v";
    bool is_server = c.role == PCOMMS_UDS_ROLE_SERVER;
    peer p(is_server ? "client" : "server", base);
    if (!is_server) {
      ASSERT_TRUE(p.wait_for("listening", 400)) << p.output;
    }
    pcomms *pc = make(c.role);
    if (is_server) {
      ASSERT_EQ(pcomms_connect(pc, 0), ERROR_TIMEOUT);
      ASSERT_TRUE(p.ask("connect 0 7", "connected 7")) << p.output;
    }
    log_capture log;
    accept_calls = c.fail_accept ? 1 : 0;
    accept_error = c.error;
    {
      call_override<decltype(os_accept)> accept(&os_accept, accept_failing);
      call_override<decltype(os_getsockopt)> sockopt(
          &os_getsockopt, c.fail_connect ? getsockopt_connect_refused : qz_getsockopt);
      poll_fault_scope fault(c.poll_events, c.error, c.poll_events ? 1 : 0);
      EXPECT_EQ(pcomms_connect(pc, 1000), ERROR_UNKNOWN);
    }
    EXPECT_TRUE(log.has(c.logged));
    EXPECT_FALSE(pcomms_is_connected(pc));
    EXPECT_EQ(pcomms_connect(pc, 100), ERROR_SUCCESS);
    EXPECT_FALSE(pcomms_is_connected(pc));
  }
}

TEST_F(Pcomms, SignalDuringTheConnectionWaitIsRetried) {
  peer p("client", base);
  pcomms *pc = make(PCOMMS_UDS_ROLE_SERVER);
  ASSERT_EQ(pcomms_connect(pc, 0), ERROR_TIMEOUT);
  ASSERT_TRUE(p.ask("connect 0 7", "connected 7")) << p.output;
  accept_calls = 3;
  accept_error = EINTR;
  call_override<decltype(os_accept)> accept(&os_accept, accept_failing);
  poll_fault_scope fault(POLLIN, EINTR, 3);
  EXPECT_TRUE(accept_all(pc));
  EXPECT_TRUE(pcomms_is_connected(pc));
}

// A failed writable poll while sending ends the link like any failed poll;
// one interrupted by a signal is polled again and the frame goes out.
TEST_F(Pcomms, ABurstArrivesWholeAfterAPartialFrame) {
  peer p("client", base);
  pcomms *pc = linked_server(&p);
  ASSERT_TRUE(pcomms_is_connected(pc));
  ASSERT_TRUE(p.ask("send 80 2 1200 1000", "sent 80 1000"));
  ASSERT_EQ(pcomms_update(pc), ERROR_SUCCESS);
  ASSERT_TRUE(p.ask("rest 80 2 1200 1000", "sent-rest"));
  ASSERT_TRUE(p.ask("burst 80 2 1000 100", "sent-burst 80 100"));
  std::vector<uint8_t> got;
  ASSERT_EQ(recv_frame(pc, &got, 3), ERROR_SUCCESS);
  EXPECT_EQ(got, make_frame(80, 2, 1200));
  for (uint16_t k = 0; k < 100; k++) {
    ASSERT_EQ(recv_frame(pc, &got, 3), ERROR_SUCCESS) << k;
    EXPECT_EQ(got, make_frame(80, 2, static_cast<uint16_t>(1000 + k))) << k;
  }
  pcomms_update(pc);
  EXPECT_EQ(pcomms_recv(pc, got.data(), 3, 0), ERROR_TRY_AGAIN);
}

// More frames than the socket holds: the receive loop waits for writable
// (a signal during that wait is retried), and a failing wait fails the link.
class PcommsFullSocket : public Pcomms {
 protected:
  static constexpr int FRAMES = 1200;
  pcomms *queued_client(peer *p) {
    EXPECT_TRUE(p->wait_for("listening", 400)) << p->output;
    pcomms *pc = make(PCOMMS_UDS_ROLE_CLIENT);
    p->send("connect 0 7\n");
    EXPECT_TRUE(accept_all(pc));
    EXPECT_TRUE(p->wait_for("connected 7", 400));
    std::vector<uint8_t> out = make_frame(17, 1, 20);
    for (int i = 0; i < FRAMES; i++) EXPECT_EQ(pcomms_send(pc, out.data(), 0), ERROR_SUCCESS);
    return pc;
  }
  static int ignore(void *, const uint8_t *, int) { return 0; }
};

TEST_F(PcommsFullSocket, FramesWaitForTheReaderAndASignalIsRetried) {
  peer p("server", base);
  pcomms *pc = queued_client(&p);
  // The reader starts late, so the first sends fill the socket.
  p.send("pause 600\nrecv " + std::to_string(FRAMES) + "\nclose\n");
  {
    poll_fault_scope fault(POLLOUT, EINTR, 2);
    EXPECT_EQ(pcomms_frame_recv_loop(pc, nullptr, ignore, nullptr), ERROR_NOT_CONNECTED);
    EXPECT_EQ(armed_poll.times, 0) << "the socket never filled";
  }
  ASSERT_TRUE(p.wait_for("closed", 400)) << p.output;
  size_t whole = 0;
  for (size_t at = 0; (at = p.output.find("frame 1 17 1 20 ok", at)) != std::string::npos; at++) whole++;
  EXPECT_EQ(whole, static_cast<size_t>(FRAMES));
}

TEST_F(PcommsFullSocket, AFailedWritablePollFailsTheLink) {
  peer p("server", base);
  pcomms *pc = queued_client(&p);
  log_capture log;
  {
    poll_fault_scope fault(POLLOUT, ENOMEM, 1);
    EXPECT_EQ(pcomms_frame_recv_loop(pc, nullptr, ignore, nullptr), ERROR_UNKNOWN);
  }
  EXPECT_TRUE(log.has("poll() failed ([12]Cannot allocate memory)"));
  EXPECT_TRUE(log.has("PComms recv_loop ended"));
  EXPECT_FALSE(pcomms_is_connected(pc));
  EXPECT_EQ(pcomms_connect(pc, 0), ERROR_SUCCESS);  // a failed link stays failed
  EXPECT_FALSE(pcomms_is_connected(pc));
}

// In the client role only the receive thread moves frames out, and it may be
// inside a frame callback waiting for a thread that waits for a send node:
// such a sender moves frames itself, and a dropped link releases it.
TEST_F(PcommsFullSocket, AClientSenderOnAFullPoolMovesFramesItselfAndADroppedLinkReleasesIt) {
  peer p("server", base);
  pcomms *pc = queued_client(&p);
  constexpr int MORE = PCOMMS_UDS_POOL_FRAMES;
  p.send("pause 300\nrecv " + std::to_string(FRAMES + MORE) + "\n");
  std::atomic<int> sent{0};
  std::atomic<error_code> last{ERROR_SUCCESS};
  auto sender = [&](int count) {
    std::vector<uint8_t> f = make_frame(17, 1, 20);
    for (int i = 0; i < count; i++) {
      const error_code err = pcomms_send(pc, f.data(), -1);
      if (err != ERROR_SUCCESS) {
        last = err;
        return;
      }
      sent++;
    }
  };
  // Nothing runs the receive loop.
  std::thread more(sender, MORE);
  const bool all_sent = wait_until([&] { return sent == MORE; });
  if (!all_sent) more.detach();  // it would never return
  ASSERT_TRUE(all_sent) << sent << " of " << MORE << " sent";
  more.join();
  auto whole = [&] {
    size_t n = 0;
    for (size_t at = 0; (at = p.output.find("frame 1 17 1 20 ok", at)) != std::string::npos; at++) n++;
    return n;
  };
  EXPECT_TRUE(wait_until([&] {
    pcomms_update(pc);
    p.pump(20);
    return whole() == static_cast<size_t>(FRAMES + MORE);
  })) << whole();

  // The peer stops reading: a waiting sender is released by the drop, and
  // what was queued for this peer never reaches the next one.
  std::vector<uint8_t> f = make_frame(17, 1, 20);
  for (int round = 0; round < 20; round++) {
    while (pcomms_send(pc, f.data(), 0) == ERROR_SUCCESS) {
    }
    pcomms_update(pc);  // until the socket takes no more
  }
  while (pcomms_send(pc, f.data(), 0) == ERROR_SUCCESS) {
  }
  sent = 0;
  std::thread waiting(sender, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sent, 0) << "the peer reads nothing, so no node is free";
  EXPECT_EQ(pcomms_disconnect(pc), ERROR_SUCCESS);
  const bool released = wait_until([&] { return last != ERROR_SUCCESS; });
  if (!released) waiting.detach();
  ASSERT_TRUE(released);
  waiting.join();
  EXPECT_EQ(last, ERROR_NOT_CONNECTED);
  EXPECT_EQ(pcomms_send(pc, f.data(), -1), ERROR_NOT_CONNECTED) << "no peer to send to";
  ASSERT_TRUE(p.ask("close", "closed"));
  // The first link's lines are still in the output: read only what follows.
  const size_t from = p.output.size();
  p.send("connect 0 7\n");
  ASSERT_TRUE(accept_all(pc));
  std::vector<uint8_t> fresh = make_frame(17, 9, 20);
  ASSERT_EQ(pcomms_send(pc, fresh.data(), -1), ERROR_SUCCESS);
  p.send("recv 1\n");
  // The peer's line may arrive in pieces; judge it once it is whole.
  const auto frame_line = [&]() -> std::string {
    const size_t at = p.output.find("frame", from);
    if (at == std::string::npos) return {};
    const size_t end = p.output.find('\n', at);
    return end == std::string::npos ? std::string() : p.output.substr(at, end - at);
  };
  ASSERT_TRUE(wait_until([&] {
    pcomms_update(pc);
    p.pump(10);
    return !frame_line().empty();
  })) << p.output.substr(from);
  EXPECT_EQ(frame_line(), "frame 1 17 9 20 ok") << p.output.substr(from);
}

TEST_F(Pcomms, PeerOfAnotherUserIsRefused) {
  if (getuid() != 0) GTEST_SKIP() << "needs to start a peer as another user";
  pcomms *pc = make(PCOMMS_UDS_ROLE_SERVER);
  EXPECT_EQ(pcomms_connect(pc, 0), ERROR_TIMEOUT);
  // Open the folder and sockets to everyone so that only the credential check stands.
  chmod(dir.c_str(), 0755);
  for (int i = 0; i < PCOMMS_UDS_SOCKETS; i++) chmod((base + std::to_string(i)).c_str(), 0777);
  peer p("client", base);
  ASSERT_TRUE(p.ask("user 65534", "user 65534")) << p.output;
  ASSERT_TRUE(p.ask("connect 0 1", "connected 1")) << p.output;
  p.send("wait-eof\n");
  for (int i = 0; i < 100 && !p.wait_for("eof 0", 1); i++) EXPECT_EQ(pcomms_connect(pc, 10), ERROR_TIMEOUT);
  EXPECT_NE(p.output.find("eof 0"), std::string::npos) << p.output;
  EXPECT_FALSE(pcomms_is_connected(pc));
}

TEST_F(Pcomms, ClientReceiveLoopDeliversUntilTheServerGoes) {
  peer p("server", base);
  ASSERT_TRUE(p.wait_for("listening", 400)) << p.output;
  pcomms *pc = make(PCOMMS_UDS_ROLE_CLIENT);
  p.send("connect 0 7\n");
  ASSERT_TRUE(accept_all(pc));
  ASSERT_TRUE(p.wait_for("connected 7", 400));
  ASSERT_TRUE(p.ask("send 3 1 5", "sent"));
  ASSERT_TRUE(p.ask("send 228 4 1516", "sent"));
  ASSERT_TRUE(p.ask("close", "closed"));
  std::vector<std::pair<int, std::vector<uint8_t>>> got;
  auto collect = [](void *user, const uint8_t *frame, int channel) {
    static_cast<decltype(got) *>(user)->emplace_back(channel, std::vector<uint8_t>(frame, frame + PCOMMS_FRAME_SIZE));
    return 0;
  };
  EXPECT_EQ(pcomms_frame_recv_loop(pc, nullptr, collect, &got), ERROR_NOT_CONNECTED);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, 0);
  EXPECT_EQ(got[0].second, make_frame(3, 1, 5));
  EXPECT_EQ(got[1].first, 4);
  EXPECT_EQ(got[1].second, make_frame(228, 4, 1516));
}

TEST_F(Pcomms, DisconnectEndsARunningReceiveLoopInEitherRole) {
  for (uint8_t role : {PCOMMS_UDS_ROLE_CLIENT, PCOMMS_UDS_ROLE_SERVER}) {
    SCOPED_TRACE(role);
    peer p(role == PCOMMS_UDS_ROLE_CLIENT ? "server" : "client", base);
    pcomms *pc = make(role);
    if (role == PCOMMS_UDS_ROLE_CLIENT) {
      ASSERT_TRUE(p.wait_for("listening", 400)) << p.output;
      p.send("connect 0 7\n");
      ASSERT_TRUE(accept_all(pc));
      ASSERT_TRUE(p.wait_for("connected 7", 400));
    } else {
      pcomms_connect(pc, 0);
      ASSERT_TRUE(p.ask("connect 0 7", "connected 7"));
      ASSERT_TRUE(accept_all(pc));
    }
    std::atomic<bool> ended{false};
    error_code result = ERROR_SUCCESS;
    std::thread loop([&] {
      result = pcomms_frame_recv_loop(pc, nullptr, [](void *, const uint8_t *, int) { return 0; }, nullptr);
      ended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(ended);
    EXPECT_EQ(pcomms_disconnect(pc), ERROR_SUCCESS);
    EXPECT_TRUE(wait_until([&] { return ended.load(); }));
    loop.join();
    EXPECT_EQ(result, ERROR_NOT_CONNECTED);
    EXPECT_FALSE(pcomms_is_connected(pc));
  }
}

TEST_F(Pcomms, QueuesAndArgumentsHaveTheirLimits) {
  pcomms *pc = make(PCOMMS_UDS_ROLE_SERVER);
  std::vector<uint8_t> f = make_frame(80, 1, 0);
  // Nobody connected: frames wait in the send pool until it is exhausted.
  for (int i = 0; i < PCOMMS_UDS_POOL_FRAMES; i++) ASSERT_EQ(pcomms_send(pc, f.data(), 0), ERROR_SUCCESS) << i;
  EXPECT_EQ(pcomms_send(pc, f.data(), 0), ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(pcomms_recv(pc, f.data(), 7, 0), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(pcomms_recv(pc, f.data(), 0, 0), ERROR_TRY_AGAIN);
  EXPECT_EQ(pcomms_disconnect(pc), ERROR_SUCCESS);

  pcomms other{};
  EXPECT_EQ(pcomms_create(&other, "no_such_transport"), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(pcomms_send(nullptr, f.data(), 0), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(pcomms_update(nullptr), ERROR_INVALID_ARGUMENT);
  EXPECT_FALSE(pcomms_is_connected(nullptr));

  static const pcomms_ops bare = {"bare", "bare_test_transport", [](pcomms *, const char *) { return ERROR_SUCCESS; }};
  pcomms_register(&bare);
  pcomms b{};
  ASSERT_EQ(pcomms_create(&b, "bare_test_transport"), ERROR_SUCCESS);
  EXPECT_EQ(pcomms_connect(&b, 0), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(pcomms_send(&b, f.data(), 0), ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(pcomms_is_connected(&b));
}

TEST(PcommsPath, SocketPathsLiveInThePrivateRunTimeFolder) {
  temp_dir tmp("qzrt");
  ASSERT_FALSE(tmp.path.empty());
  const std::string &t = tmp.path;
  const char *saved = getenv("XDG_RUNTIME_DIR");
  std::string old = saved ? saved : "";
  setenv("XDG_RUNTIME_DIR", t.c_str(), 1);
  char base[104];
  EXPECT_EQ(mac_hollin2_socket_path_base(base, sizeof(base)), ERROR_SUCCESS);
  EXPECT_EQ(std::string(base), t + "/quorvane/quorvanev");
  struct stat st {};
  ASSERT_EQ(stat((t + "/quorvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  char tiny[8];
  EXPECT_EQ(mac_hollin2_socket_path_base(tiny, sizeof(tiny)), ERROR_TRUNCATED);
  if (saved) setenv("XDG_RUNTIME_DIR", old.c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
