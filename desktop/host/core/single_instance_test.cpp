// One korva-app per user: the lock, the hand-over of a second launch's
// arguments over the socket, and what a hostile or broken peer gets.

#include "desktop/host/core/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The pure functions are tested first: the byte form of forwarded arguments and the rule that
// shows the window. The fixture's tests then claim the same folder more than once inside one
// process, which works because flock locks held through separate opens of a file exclude each
// other even there. The object from the first claim must stay alive while a later claim hands
// over, since the lock goes with it. Where an acknowledgement is expected, the later claim runs on
// a second thread and the test thread accepts; called one after the other on one thread, the
// hand-over would run out of time.
std::string bytes_of(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(ForwardedArgs, RoundTripAndRefusalOfAnythingElse) {
  // The samples include an empty argument, one with a zero byte inside (hence the explicit length
  // 3) and bytes that are not valid UTF-8, so the round trip holds only if lengths decide where an
  // argument ends and bytes pass unchanged.
  const std::vector<std::string> args{"/usr/bin/korva-app", "", "--hidden", std::string("a\0b", 3), "\xff\xfe"};
  const std::string encoded = encode_forwarded(args);
  EXPECT_EQ(decode_forwarded(encoded), args);
  EXPECT_EQ(encode_forwarded({}), bytes_of({0, 0, 0, 0}));
  EXPECT_EQ(encode_forwarded(std::vector<std::string>{"ab"}), bytes_of({0, 0, 0, 1, 0, 0, 0, 2, 'a', 'b'}));

  // The two messages over a limit miss it by one: 0x0401 is 1025 arguments against 1024, and
  // 0x00100001 is 1048577 bytes against 1048576.
  const std::string bad[] = {
      "",
      bytes_of({0, 0, 0}),
      bytes_of({0, 0, 0, 1}),                          // one argument announced, none sent
      bytes_of({0, 0, 0, 1, 0, 0, 0, 3, 'a', 'b'}),    // shorter than its length
      bytes_of({0, 0, 0, 0, 'x'}),                     // bytes after the message
      bytes_of({0, 0, 4, 1}),                          // more arguments than allowed
      bytes_of({0, 0, 0, 1, 0, 0x10, 0, 1}),           // an argument over the byte limit
      bytes_of({0xff, 0xff, 0xff, 0xff}),
  };
  for (const std::string& b : bad) EXPECT_FALSE(decode_forwarded(b).has_value()) << b.size();
}

TEST(ForwardedArgs, OnlyAnExactHiddenFlagKeepsTheWindowHidden) {
  struct Case {
    std::vector<std::string> args;
    bool shows;
  };
  // The last case is nine bytes long, the eight of --hidden and a zero byte. A comparison that
  // stopped at the zero byte would take it for the flag.
  const Case cases[] = {
      {{}, true},
      {{"/opt/korva-app"}, true},
      {{"/opt/korva-app", "--hidden"}, false},
      {{"--hidden", "/opt/korva-app"}, false},
      {{"/opt/korva-app", "--Hidden"}, true},
      {{"/opt/korva-app", "--hidden=1"}, true},
      {{"/opt/korva-app", "--hidden "}, true},
      {{"/opt/korva-app", "-hidden"}, true},
      {{"/opt/korva-app", std::string("--hidden\0", 9)}, true},
  };
  for (const Case& c : cases) {
    // back() on an empty vector is undefined, so the label for the case without arguments is
    // chosen separately.
    EXPECT_EQ(second_launch_shows_window(c.args), c.shows) << (c.args.empty() ? "" : c.args.back());
  }
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  // Names a folder that does not exist yet, so a claim has to create it and a test can look at the
  // mode it was given.
  std::filesystem::path dir() const { return runtime_.path() / "locks"; }

  // Connects to the first instance's socket as a raw peer.
  int connect_raw() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (dir() / kAppSocketName).string();
    // The zeroed address supplies the terminator after the copied path, so the path must be
    // shorter than sun_path.
    std::memcpy(address.sun_path, path.data(), path.size());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }

  static bool readable(int fd, std::chrono::milliseconds timeout) {
    // A timeout (0) and a failed poll (-1) both read as false.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  }

  TempDir runtime_;
};

TEST_F(SingleInstanceTest, ASecondLaunchHandsItsArgumentsToTheFirst) {
  auto first = claim_single_instance(dir(), std::vector<std::string>{"korva-app"});
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(std::holds_alternative<PrimaryInstance>(*first));
  auto& primary = std::get<PrimaryInstance>(*first);
  struct stat st {};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::vector<std::string> args{"korva-app", "--hidden"};
  // The lambda refers to locals of this test. That holds even when an assertion returns early,
  // because the destructor of a future from std::async waits for its thread and runs before args
  // and first are destroyed.
  auto second = std::async(std::launch::async, [&] { return claim_single_instance(dir(), args); });
  // The listening socket does not block, so accepting before the other thread has connected would
  // give none.
  ASSERT_TRUE(readable(primary.listen_fd(), 10s));
  EXPECT_EQ(primary.accept_forwarded(), args);
  auto handed = second.get();
  ASSERT_TRUE(handed.has_value()) << handed.error();
  ASSERT_TRUE(std::holds_alternative<HandedOver>(*handed));
  EXPECT_TRUE(std::get<HandedOver>(*handed).acknowledged);
}

TEST_F(SingleInstanceTest, ASecondLaunchWaitsBoundedWhenNobodyAnswers) {
  auto first = claim_single_instance(dir(), std::vector<std::string>{});
  ASSERT_TRUE(first.has_value());
  const auto started = std::chrono::steady_clock::now();
  // A Unix socket connection completes in the listen queue without being accepted, so this claim
  // connects and then waits for an acknowledgement that nobody sends.
  auto handed = claim_single_instance(dir(), std::vector<std::string>{"x"}, 200ms);
  ASSERT_TRUE(handed.has_value());
  ASSERT_TRUE(std::holds_alternative<HandedOver>(*handed));
  EXPECT_FALSE(std::get<HandedOver>(*handed).acknowledged);
  // 5 s is also the default timeout, so a claim that waited for the default instead of its own 200
  // ms would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(SingleInstanceTest, TheLockIsFreedWithItsHolderAndAStaleSocketIsReplaced) {
  {
    auto first = claim_single_instance(dir(), std::vector<std::string>{});
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(std::holds_alternative<PrimaryInstance>(*first));
  }
  // The socket file of the instance that is gone stays behind; so may any
  // other file of that name.
  ASSERT_TRUE(std::filesystem::exists(dir() / kAppSocketName));
  std::filesystem::remove(dir() / kAppSocketName);
  // bind refuses a path that exists, whatever kind of file it is, so the next holder of the lock
  // has to clear this one away before it can listen.
  testing::write_file(dir() / kAppSocketName, "left over");
  auto next = claim_single_instance(dir(), std::vector<std::string>{});
  ASSERT_TRUE(next.has_value()) << next.error();
  ASSERT_TRUE(std::holds_alternative<PrimaryInstance>(*next));
  auto& primary = std::get<PrimaryInstance>(*next);
  auto second = std::async(std::launch::async,
                           [&] { return claim_single_instance(dir(), std::vector<std::string>{"again"}); });
  ASSERT_TRUE(readable(primary.listen_fd(), 10s));
  EXPECT_EQ(primary.accept_forwarded(), (std::vector<std::string>{"again"}));
  EXPECT_TRUE(std::get<HandedOver>(*second.get()).acknowledged);
}

TEST_F(SingleInstanceTest, BrokenPeersGetNoAcknowledgementAndChangeNothing) {
  auto first = claim_single_instance(dir(), std::vector<std::string>{});
  ASSERT_TRUE(first.has_value());
  auto& primary = std::get<PrimaryInstance>(*first);
  // The second message announces 0x00100000, or 1048576, arguments and the third a length of
  // 0x7f000000, about two thousand million bytes.
  const std::string messages[] = {
      bytes_of({0, 0, 0, 1, 0, 0, 0, 2, 'a', 'b', 'c'}),  // a byte too many
      bytes_of({0, 0x10, 0, 0}),                          // too many arguments
      bytes_of({0, 0, 0, 1, 0x7f, 0, 0, 0}),              // an argument far too long
  };
  for (const std::string& m : messages) {
    const int fd = connect_raw();
    ASSERT_EQ(::send(fd, m.data(), m.size(), MSG_NOSIGNAL), static_cast<ssize_t>(m.size()));
    ASSERT_TRUE(readable(primary.listen_fd(), 10s));
    EXPECT_FALSE(primary.accept_forwarded(1s).has_value());
    char ack = 0;
    // An orderly close gives 0 and a reset gives -1; either means no acknowledgement. The call
    // blocks while the connection is open, so it returns only because the first instance has
    // dropped this peer.
    EXPECT_LE(::recv(fd, &ack, 1, 0), 0);
    ::close(fd);
  }
  // A peer that sends half a message and stalls is dropped at the bound.
  const int stalled = connect_raw();
  // Two of the four bytes of the count: the message can be neither decoded nor refused by its
  // content, so the time bound has to end the wait.
  ASSERT_EQ(::send(stalled, "\0\0", 2, MSG_NOSIGNAL), 2);
  ASSERT_TRUE(readable(primary.listen_fd(), 10s));
  EXPECT_FALSE(primary.accept_forwarded(100ms).has_value());
  ::close(stalled);
  // Nothing is waiting: accepting does not block.
  EXPECT_FALSE(primary.accept_forwarded(100ms).has_value());
}

TEST_F(SingleInstanceTest, AFolderOpenToOthersIsRefused) {
  // The folder is made before the claim and given a fixed mode, to show that an existing folder is
  // checked rather than taken over as it is.
  std::filesystem::create_directory(dir());
  ::chmod(dir().c_str(), 0755);
  auto claim = claim_single_instance(dir(), std::vector<std::string>{});
  ASSERT_FALSE(claim.has_value());
  EXPECT_NE(claim.error().find("is open to other users"), std::string::npos) << claim.error();

  // remove deletes a folder only when it is empty and throws otherwise, so this also shows that
  // the refused claim left nothing inside.
  std::filesystem::remove(dir());
  // The link leads to a folder that exists, so a check that followed links would not notice it.
  std::filesystem::create_directory_symlink(runtime_.path(), dir());
  auto linked = claim_single_instance(dir(), std::vector<std::string>{});
  ASSERT_FALSE(linked.has_value());
  EXPECT_NE(linked.error().find("symbolic link"), std::string::npos) << linked.error();
}

}  // namespace
}  // namespace korva
