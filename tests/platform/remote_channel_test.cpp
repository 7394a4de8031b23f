// The remote-control channel: the datagram layout, the rendezvous folder's
// checks, posting and broadcasting between sockets, and what is dropped.
#include "platform/remote_channel.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

using namespace huetrim;

namespace {

// A bare datagram socket of the test, to send what no channel would.
class RawSender {
 public:
  RawSender() : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~RawSender() { ::close(fd_); }
  RawSender(const RawSender&) = delete;
  RawSender& operator=(const RawSender&) = delete;
  // True only if the whole datagram was handed over; the receiver may still drop it.
  bool send(const std::string& path, const std::vector<std::uint8_t>& bytes) const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds, so the zeroed structure keeps its
    // terminating zero.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) ==
           static_cast<ssize_t>(bytes.size());
  }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

// The default fill is not zero, because a zero byte would make an atom unreadable.
std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t fill = 'a') {
  return std::vector<std::uint8_t>(n, fill);
}

}  // namespace

class RemoteChannelTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QTemporaryDir> dir_;
  // The path the channel is expected to choose under XDG_RUNTIME_DIR. Nothing is created here.
  std::string folder() const { return dir_->filePath("huetrim-rcmsg").toStdString(); }

 private slots:
  // QtTest runs this before each test function, so each one starts with a new runtime folder that
  // has no rendezvous folder in it yet.
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    qputenv("XDG_RUNTIME_DIR", dir_->path().toUtf8());
  }

  // A message is 8 bytes of numbers followed by an optional atom of up to 255 bytes, so 263 bytes
  // is the longest readable one. At 264 the numbers still count but the atom is marked unreadable.
  void datagramLayout_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<bool>("hasAtom");
    QTest::addColumn<bool>("unreadable");
    QTest::newRow("short") << 7 << false << false << false;
    QTest::newRow("numbers only") << 8 << true << false << false;
    QTest::newRow("one-byte atom") << 9 << true << true << false;
    QTest::newRow("255-byte atom") << 263 << true << true << false;
    QTest::newRow("256-byte atom") << 264 << true << false << true;
  }
  void datagramLayout() {
    QFETCH(int, size);
    QFETCH(bool, accepted);
    QFETCH(bool, hasAtom);
    QFETCH(bool, unreadable);
    std::vector<std::uint8_t> d = Bytes(static_cast<std::size_t>(size));
    // Two little-endian 32-bit numbers: 00 80 00 00 is 0x8000, and 78 56 34 12 is 0x12345678.
    const std::uint8_t head[8] = {0x00, 0x80, 0, 0, 0x78, 0x56, 0x34, 0x12};
    // Only seven bytes fit in the short row; the minimum keeps the copy inside the vector.
    std::copy(head, head + std::min<std::size_t>(8, d.size()), d.begin());
    const std::optional<RemoteMessage> m = DecodeRemoteMessage(d);
    QCOMPARE(m.has_value(), accepted);
    if (m) {
      QCOMPARE(m->wParam, 0x8000u);
      QCOMPARE(m->lParam, 0x12345678u);
      QCOMPARE(m->atom.has_value(), hasAtom);
      QCOMPARE(m->atomUnreadable, unreadable);
      if (hasAtom) {
        QCOMPARE(m->atom->size(), static_cast<std::size_t>(size - 8));
        QCOMPARE(EncodeRemoteMessage(*m), d);
      }
    }
  }

  void atomsThatCannotTravel() {
    QVERIFY(EncodeRemoteMessage({1, 1, std::string(256, 'x')}).empty());
    // The explicit length keeps the zero byte in the string; without it the string would end after
    // the first letter.
    QVERIFY(EncodeRemoteMessage({1, 1, std::string("a\0b", 3)}).empty());
    std::vector<std::uint8_t> withZero = EncodeRemoteMessage({1, 1, std::string("abc")});
    // Byte 9 is the second byte of the atom, after the 8 bytes of numbers.
    withZero[9] = 0;
    const std::optional<RemoteMessage> zero = DecodeRemoteMessage(withZero);
    QVERIFY(zero && zero->atomUnreadable && !zero->atom);
    QCOMPARE(zero->wParam, 1u);
    QCOMPARE(EncodeRemoteMessage({0xFFFFFFFFu, 7, std::nullopt}),
             (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 7, 0, 0, 0}));
  }

  void folderIsMadePrivate() {
    std::string error;
    const std::optional<std::string> f = RendezvousFolder(&error);
    QVERIFY2(f.has_value(), error.c_str());
    QCOMPARE(*f, folder());
    struct stat st {};
    // lstat looks at the entry itself, so a link to a private folder would not pass as one.
    QCOMPARE(::lstat(f->c_str(), &st), 0);
    // The mask drops the file type and keeps the permission and special bits, none of which may be
    // set beyond 0700.
    QCOMPARE(st.st_mode & 07777, 0700u);
  }

  void folderThatIsNotPrivateIsRefused() {
    // The umask may have cut this mode down, so it is set again explicitly below.
    QCOMPARE(::mkdir(folder().c_str(), 0755), 0);
    ::chmod(folder().c_str(), 0755);
    std::string error;
    QVERIFY(!RendezvousFolder(&error));
    QCOMPARE(error, "the remote-control folder " + folder() + " has mode 0755; it must be 0700");
    RemoteChannel channel;
    // Opening a channel makes the same check and must pass on a reason that names the folder.
    QVERIFY(!channel.open(1, &error));
    QVERIFY(error.find(folder()) != std::string::npos);
    if (::getuid() == 0) {
      ::chmod(folder().c_str(), 0700);
      // The mode is 0700 again, so only the foreign owner is left to object to. Only root can set
      // this up.
      QCOMPARE(::chown(folder().c_str(), 54321, 54321), 0);
      QVERIFY(!RendezvousFolder(&error));
      QCOMPARE(error, "the remote-control folder " + folder() +
                          " belongs to another user (uid 54321); it must be the user's own with mode 0700");
    }

    ::rmdir(folder().c_str());
    // The target is a private folder of the user, so the refusal can only be about the link.
    const std::string elsewhere = dir_->filePath("elsewhere").toStdString();
    QCOMPARE(::mkdir(elsewhere.c_str(), 0700), 0);
    QCOMPARE(::symlink(elsewhere.c_str(), folder().c_str()), 0);
    QVERIFY(!RendezvousFolder(&error));
  }

  void postAndReceiveInTheEventLoop() {
    RemoteChannel a;
    RemoteChannel b;
    std::string error;
    QVERIFY2(a.open(100, &error), error.c_str());
    QVERIFY(b.open(200));
    QSignalSpy spy(&b, &RemoteChannel::messageReceived);
    QVERIFY(a.post(200, {0x8000, 0xC000, std::string("/tmp/ä b.bmp")}));
    QVERIFY(a.post(200, {kNoticeSuccess, 100, std::nullopt}));
    // Messages arrive through the event loop, which this macro keeps running until both are in or
    // its time is up.
    QTRY_COMPARE(spy.count(), 2);
    const auto first = spy.at(0).at(0).value<RemoteMessage>();
    QCOMPARE(first.wParam, 0x8000u);
    QCOMPARE(QString::fromStdString(*first.atom), QStringLiteral("/tmp/ä b.bmp"));
    QCOMPARE(spy.at(1).at(0).value<RemoteMessage>().lParam, 100u);
    QVERIFY(!a.post(300, {1, 0, std::nullopt}));  // nobody there
  }

  void handleInUseAndStaleSockets() {
    RemoteChannel a;
    QVERIFY(a.open(42));
    RemoteChannel again;
    std::string error;
    // The first channel is still open, so the handle is taken and its socket must not be replaced.
    QVERIFY(!again.open(42, &error));
    QVERIFY(error.find("in use") != std::string::npos);
    a.close();
    QVERIFY(!std::filesystem::exists(SocketPath(folder(), 42)));

    // A socket left behind by a party that died is replaced on open and
    // removed by a broadcast.
    for (const std::uint32_t h : {42u, 43u}) {
      const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      const std::string p = SocketPath(folder(), h);
      std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
      // Binding creates the socket file and closing the descriptor does not remove it, which
      // leaves a file with nobody behind it.
      QCOMPARE(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
      ::close(fd);
    }
    QVERIFY(again.open(42, &error));
    // Handle 43 has no receiver, so it is not counted and its file goes; the sender's own copy
    // waits in its queue.
    QCOMPARE(again.broadcast({0x8300, 0, std::nullopt}), 1);  // itself only
    QVERIFY(!std::filesystem::exists(SocketPath(folder(), 43)));
    QVERIFY(again.wait(1000).has_value());
  }

  void broadcastReachesEveryoneIncludingItself() {
    RemoteChannel a;
    RemoteChannel b;
    RemoteChannel c;
    QVERIFY(a.open(1) && b.open(2) && c.open(3));
    // Files that are not handles' sockets are left alone.
    QFile other(QString::fromStdString(folder() + "/notes"));
    QVERIFY(other.open(QIODevice::WriteOnly));
    other.close();
    // Two 16-bit values share the second number: 3200 in the upper half and 6400 in the lower,
    // together 0x0C801900. The count includes the sender.
    QCOMPARE(b.broadcast({0x8401, (3200u << 16) | 6400u, std::nullopt}), 3);
    for (RemoteChannel* ch : {&a, &b, &c}) {
      const std::optional<RemoteMessage> m = ch->wait(1000);
      QVERIFY(m.has_value());
      QCOMPARE(m->wParam, 0x8401u);
      QCOMPARE(m->lParam, (3200u << 16) | 6400u);
    }
    QVERIFY(other.exists());
  }

  void malformedDatagrams() {
    RemoteChannel b;
    QVERIFY(b.open(7));
    RawSender raw;
    const std::string p = SocketPath(folder(), 7);
    // Too short for a message: dropped. Atoms that cannot be read (too long,
    // a zero byte) come with their numbers, marked, so the receiver can
    // answer them.
    QVERIFY(raw.send(p, Bytes(3)));
    QVERIFY(raw.send(p, Bytes(kMessageMaxSize + 1)));
    // Too long as well, but its numbers are readable and both zero.
    QVERIFY(raw.send(p, Bytes(4000, 0)));
    std::vector<std::uint8_t> zero = EncodeRemoteMessage({0x8000, 1, std::string("abc")});
    zero[8] = 0;
    QVERIFY(raw.send(p, zero));
    // A sound message at the end shows that the bad ones do not block what follows.
    QVERIFY(raw.send(p, EncodeRemoteMessage({5, 6, std::nullopt})));
    std::vector<RemoteMessage> got;
    // The 3-byte datagram is first in the queue, so wait must pass over it instead of returning
    // empty. The loop ends when nothing more arrives in time.
    while (const std::optional<RemoteMessage> m = b.wait(500)) {
      got.push_back(*m);
    }
    QCOMPARE(got.size(), std::size_t{4});
    // Four fill bytes 'a' (0x61) read as a number.
    QCOMPARE(got[0].wParam, 0x61616161u);
    QCOMPARE(got[1].wParam, 0u);
    QCOMPARE(got[2].wParam, 0x8000u);
    for (int i = 0; i < 3; ++i) {
      QVERIFY(got[i].atomUnreadable && !got[i].atom);
    }
    QCOMPARE(got[3].wParam, 5u);
    QVERIFY(!got[3].atomUnreadable);
    // Only the short datagram counts as dropped; those with an unreadable atom were delivered.
    QCOMPARE(b.dropped(), 1u);

    // Discarding takes whatever waits, and nothing sent after it.
    for (std::uint32_t code = 1; code <= 3; ++code) {
      QVERIFY(raw.send(p, EncodeRemoteMessage({code, 0, std::nullopt})));
    }
    QCOMPARE(b.discardPending(), 3);
    QVERIFY(raw.send(p, EncodeRemoteMessage({9, 0, std::nullopt})));
    QCOMPARE(b.wait(1000)->wParam, 9u);
    // The three discarded messages are added to the one dropped earlier.
    QCOMPARE(b.dropped(), 4u);
  }

  void datagramsOfAnotherUserAreDropped() {
    if (::getuid() != 0) {
      QSKIP("needs root to send as another user");
    }
    RemoteChannel b;
    QVERIFY(b.open(9));
    RawSender raw;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = SocketPath(folder(), 9);
    std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
    // Connected while still root: the other user could not reach the socket by its path through
    // the 0700 folder, but the child can send on the connected descriptor.
    QCOMPARE(::connect(raw.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    // The change of user cannot be undone, so it happens in a child and the test itself stays
    // root.
    const pid_t child = ::fork();
    // The child leaves through _exit, which skips the destructors and exit handlers that belong to
    // the parent.
    if (child == 0) {
      // The credentials go with each datagram as they are when it is sent.
      const std::vector<std::uint8_t> d = EncodeRemoteMessage({0x8200, 0, std::nullopt});
      // 8 is the full size of a message without an atom.
      const bool ok = ::setuid(65534) == 0 && ::send(raw.fd(), d.data(), d.size(), 0) == 8;
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    // Waiting for the child puts its datagram in the queue before the one sent next, so wait has
    // to skip it to return the second.
    QCOMPARE(::waitpid(child, &status, 0), child);
    QCOMPARE(WEXITSTATUS(status), 0);
    QVERIFY(raw.send(p, EncodeRemoteMessage({1, 2, std::nullopt})));
    const std::optional<RemoteMessage> m = b.wait(1000);
    QVERIFY(m.has_value());
    QCOMPARE(m->wParam, 1u);
    QCOMPARE(b.dropped(), 1u);
  }
};

// Needs no display but still provides the application object and event loop that the posting test
// relies on.
QTEST_GUILESS_MAIN(RemoteChannelTest)
#include "remote_channel_test.moc"
