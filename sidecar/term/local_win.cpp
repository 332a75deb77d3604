// The Windows pseudo-console channel: the shell runs in a pseudo-console; a feeder thread copies its
// output into one end of a loopback socket pair, because the event loop on Windows can only watch
// sockets. Compiled on Windows only.
#ifdef _WIN32

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "core/pyrules.hpp"
#include "term/local.hpp"

namespace qv::term {

namespace {

constexpr DWORD RECV_SIZE_WIN = 65536;

[[noreturn]] void win_fail(const char* what) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

// A connected pair of loopback TCP sockets.
void socket_pair(SOCKET out[2]) {
  // Binding to port 0 lets the system pick a free port; getsockname writes it back into the
  // address, which connect then uses.
  SOCKET lst = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  if (lst == INVALID_SOCKET || ::bind(lst, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::listen(lst, 1) != 0) {
    if (lst != INVALID_SOCKET) ::closesocket(lst);
    throw std::runtime_error("socketpair");
  }
  SOCKET c = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (c == INVALID_SOCKET || ::connect(c, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::closesocket(lst);
    if (c != INVALID_SOCKET) ::closesocket(c);
    throw std::runtime_error("socketpair");
  }
  // One thread can do both ends because the listen queue completes the connection before accept is
  // called.
  SOCKET s = ::accept(lst, nullptr, nullptr);
  ::closesocket(lst);
  if (s == INVALID_SOCKET) {
    ::closesocket(c);
    throw std::runtime_error("socketpair");
  }
  out[0] = s;  // read end
  out[1] = c;  // write end
}

// Converts in two passes, the first only counting. The explicit length leaves the terminator out
// of the count; wstring adds its own.
std::wstring widen(const std::string& s) {
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(n, L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}

// Input goes straight from send into the in_write_ pipe. Output takes the longer way: out_read_,
// the feeder thread, sock_[1], then sock_[0], where the event loop waits and recv reads. The
// constructor starts the shell but not the feeder, which needs a shared owner and so is started
// afterwards.
class WindowsConPtyChannel final : public TerminalChannel {
 public:
  WindowsConPtyChannel(int cols, int rows, const std::string& shell) {
    // The pseudo-console functions are looked up at run time: a Windows without them fails here.
    HMODULE k32 = ::GetModuleHandleW(L"kernel32.dll");
    create_ = reinterpret_cast<Create>(::GetProcAddress(k32, "CreatePseudoConsole"));
    resize_ = reinterpret_cast<Resize>(::GetProcAddress(k32, "ResizePseudoConsole"));
    close_ = reinterpret_cast<Close>(::GetProcAddress(k32, "ClosePseudoConsole"));
    if (!create_ || !resize_ || !close_) throw std::runtime_error("pseudo-console support missing");
    socket_pair(sock_);
    // Only the read end is non-blocking. The write end stays blocking, so a slow reader holds the
    // feeder back instead of losing output.
    u_long nb = 1;
    ::ioctlsocket(sock_[0], FIONBIO, &nb);
    // A constructor that throws gets no destructor call, so the sockets are closed here.
    try {
      start(cols, rows, shell);
    } catch (...) {
      ::closesocket(sock_[0]);
      ::closesocket(sock_[1]);
      throw;
    }
  }

  // start_feeder: the feeder thread keeps the channel alive until it has stopped.
  static void start_feeder(const std::shared_ptr<WindowsConPtyChannel>& self) {
    // While this reference lives the destructor cannot run, so dropping the other references does
    // not stop a running shell; close must be called for that.
    std::thread([self] { self->feed(); }).detach();
  }

  ~WindowsConPtyChannel() override { close(); }

  int fileno() override { return static_cast<int>(sock_[0]); }
  void setblocking(bool flag) override {
    u_long nb = flag ? 0 : 1;
    ::ioctlsocket(sock_[0], FIONBIO, &nb);
  }
  void settimeout(double) override { setblocking(false); }

  std::string recv(size_t n) override {
    std::string buf(n, '\0');
    int got = ::recv(sock_[0], buf.data(), int(n), 0);
    if (got > 0) {
      buf.resize(size_t(got));
      return buf;
    }
    // An empty result tells the caller the stream has ended, so "nothing yet" has to be an
    // exception. Errors other than WSAEWOULDBLOCK also count as the end.
    if (got < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) throw WouldBlock();
    return {};
  }

  size_t send(std::string_view data) override {
    if (closed_) throw std::system_error(EPIPE, std::generic_category(), "conpty channel closed");
    std::string text = decode_utf8_lossy(data);
    DWORD put = 0;
    if (!::WriteFile(in_write_, text.data(), DWORD(text.size()), &put, nullptr))
      throw std::system_error(EIO, std::generic_category(), "conpty write failed");
    // The count is in the caller's bytes, since the decoded text may differ in length from data.
    return data.size();
  }

  void resize_pty(int width, int height) override {
    // COORD holds signed 16-bit numbers, hence the limit of 32767. Sizes outside the range are
    // ignored.
    if (width <= 0 || height <= 0 || width > 32767 || height > 32767) return;
    resize_(pty_, COORD{SHORT(width), SHORT(height)});
  }

  void close() override {
    // The exchange lets one call do the teardown; a later one, such as the destructor's, returns
    // at once.
    if (closed_.exchange(true)) return;
    DWORD code = 0;
    if (::GetExitCodeProcess(proc_.hProcess, &code) && code == STILL_ACTIVE) ::TerminateProcess(proc_.hProcess, 1);
    ::closesocket(sock_[0]);
    ::closesocket(sock_[1]);
    // Closing the pseudo-console ends its side of the output pipe, which releases a feeder blocked
    // in ReadFile. It therefore comes before out_read_ is closed.
    close_(pty_);
    ::CloseHandle(in_write_);
    ::CloseHandle(out_read_);
    ::CloseHandle(proc_.hThread);
    ::CloseHandle(proc_.hProcess);
  }

 private:
  using Create = HRESULT(WINAPI*)(COORD, HANDLE, HANDLE, DWORD, HPCON*);
  using Resize = HRESULT(WINAPI*)(HPCON, COORD);
  using Close = void(WINAPI*)(HPCON);

  void start(int cols, int rows, const std::string& shell) {
    HANDLE in_read = nullptr, out_write = nullptr;
    if (!::CreatePipe(&in_read, &in_write_, nullptr, 0) || !::CreatePipe(&out_read_, &out_write, nullptr, 0))
      win_fail("CreatePipe");
    // The pseudo-console keeps its own duplicates of these two pipe ends. Ours are closed right
    // after, or the output pipe would stay open and the feeder would never see its end.
    HRESULT hr = create_(COORD{SHORT(cols), SHORT(rows)}, in_read, out_write, 0, &pty_);
    ::CloseHandle(in_read);
    ::CloseHandle(out_write);
    if (FAILED(hr)) throw std::runtime_error("CreatePseudoConsole");
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    // The first call is meant to fail: it only reports how many bytes a list of one attribute
    // needs.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    // This buffer is the attribute list itself and must live until CreateProcessW has returned.
    std::unique_ptr<char[]> attrs(new char[size]);
    si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.get());
    if (!::InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size) ||
        !::UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, pty_, sizeof pty_,
                                     nullptr, nullptr))
      win_fail("attributes");
    // CreateProcessW may write into the command line, so it gets a mutable buffer. With no
    // application name given, the program is taken from the start of that text.
    std::wstring cmd = widen(shell);
    BOOL ok = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, EXTENDED_STARTUPINFO_PRESENT, nullptr,
                               nullptr, &si.StartupInfo, &proc_);
    ::DeleteProcThreadAttributeList(si.lpAttributeList);
    if (!ok) {
      close_(pty_);
      win_fail("CreateProcess");
    }
  }

  // feed: copies the pseudo-console's output to the write end until it ends, then shuts that end.
  void feed() {
    std::string buf(RECV_SIZE_WIN, '\0');
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(out_read_, buf.data(), RECV_SIZE_WIN, &got, nullptr)) break;
      // An empty read alone is not the end of the output. The loop stops only if the shell has
      // ended too, and otherwise pauses 10 ms to avoid spinning.
      if (got == 0) {
        DWORD code = 0;
        if (!::GetExitCodeProcess(proc_.hProcess, &code) || code != STILL_ACTIVE) break;
        ::Sleep(10);
        continue;
      }
      std::string text = decode_utf8_lossy(std::string_view(buf.data(), got));
      size_t off = 0;
      // send may take part of the text: of 100 bytes with 60 taken, the next round sends the
      // remaining 40. A failure, as after close has closed the socket, leaves both loops.
      while (off < text.size()) {
        int n = ::send(sock_[1], text.data() + off, int(text.size() - off), 0);
        if (n <= 0) goto done;
        off += size_t(n);
      }
    }
  // Shutting down only the sending side lets the reader drain what is still queued before recv
  // returns empty.
  done:
    ::shutdown(sock_[1], SD_SEND);
  }

  Create create_ = nullptr;
  Resize resize_ = nullptr;
  Close close_ = nullptr;
  // Atomic because close can run on different threads: the last reference may be the feeder's,
  // which puts the destructor on that thread.
  std::atomic<bool> closed_{false};
  SOCKET sock_[2] = {INVALID_SOCKET, INVALID_SOCKET};
  HPCON pty_ = nullptr;
  HANDLE in_write_ = nullptr, out_read_ = nullptr;
  PROCESS_INFORMATION proc_{};
};

}  // namespace

const std::string& default_shell() {
  static const std::string shell = [] {
    const char* s = std::getenv("COMSPEC");
    // An empty COMSPEC counts as unset.
    return std::string(s && *s ? s : "powershell.exe");
  }();
  return shell;
}

std::shared_ptr<TerminalChannel> LocalChannel(int cols, int rows, std::optional<std::string> shell,
                                              const std::string&) {
  // The terminal type is not used here. If the constructor throws, no feeder thread has been
  // started.
  auto ch = std::make_shared<WindowsConPtyChannel>(cols, rows, shell ? *shell : default_shell());
  WindowsConPtyChannel::start_feeder(ch);
  return ch;
}

}  // namespace qv::term

#endif  // _WIN32
