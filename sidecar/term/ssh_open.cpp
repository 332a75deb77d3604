/*
 * Dials the route, asks the resulting connection for a shell, then types the startup snippet and
 * starts the forwards on that same connection. A failure up to the shell ends the attempt with an
 * exception, while a snippet that fails to send costs only a log line. Afterwards SshTerminal
 * passes terminal calls on to the channel and turns its timeouts into "nothing yet" results, and
 * failure_kind turns a caught exception into a short log text.
 */
#include "term/ssh_open.hpp"

#include <system_error>

#include "core/logging.hpp"
#include "term/ssh/hostkeys.hpp"
#include "term/ssh/connection.hpp"
#include "term/wg.hpp"

namespace qv::term {

namespace {

// SHELL_TERM: the terminal type requested with the shell's pseudo-terminal.
constexpr const char* SHELL_TERM = "xterm-256color";

// send_snippet: the snippet without its trailing line feeds, then one; what the channel does not
// take is dropped.
void send_snippet(SshChannel& channel, std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Exactly one line feed ends the text, so "ls\n\n" goes out as "ls\n" and the last command runs
  // once without an extra empty prompt.
  text += "\n";
  try {
    std::string_view rest(text);
    while (!rest.empty()) {
      size_t n = channel.send(rest);
      if (n == 0) break;  // the rest is dropped
      rest.remove_prefix(n);
    }
  } catch (const std::exception&) {
    log::get("quorvane.term")->warn("startup_snippet falhou (sessão segue)");
  }
}

}  // namespace

SshOpened open_ssh(const SshOpenPlan& plan) {
  SshOpened out;
  // This stands outside the try block because a dial that throws leaves nothing in `out` to close.
  out.dialed = dial(plan.route, std::make_shared<ScopedAcceptPolicy>(plan.accepted, plan.accepted_fps));
  try {
    out.channel = out.dialed.conn->open_shell(SHELL_TERM, plan.cols, plan.rows, DIAL_TIMEOUT);
  } catch (...) {
    const auto& dest = plan.route.dest.params;
    // The failure is built inside the handler so that current_exception() still refers to the
    // channel's error; the connections are closed before it is thrown.
    DialFailed f(SHELL_STEP, "shell de " + hop_name(dest.address, dest.port), std::current_exception());
    out.dialed.close();
    throw f;
  }
  if (plan.snippet) send_snippet(*out.channel, *plan.snippet);
  if (!plan.rules.empty()) out.forwards = forwarding::start_all(out.dialed.conn, plan.rules);
  return out;
}

int SshTerminal::fileno() { return ch_->fileno(); }
void SshTerminal::setblocking(bool flag) { ch_->setblocking(flag); }
// A negative limit becomes nullopt, while 0 is passed on as a real limit of zero seconds.
void SshTerminal::settimeout(double seconds) { ch_->settimeout(seconds < 0 ? std::nullopt : std::optional(seconds)); }

std::string SshTerminal::recv(size_t n) {
  try {
    return ch_->recv(n);
  } catch (const ChannelTimeout&) {
    throw WouldBlock();
  }
}

size_t SshTerminal::send(std::string_view data) {
  try {
    return ch_->send(data);
  } catch (const ChannelTimeout&) {
    // A timeout counts as zero bytes taken, whereas recv throws WouldBlock, because an empty
    // string there could not be told from a normal result.
    return 0;
  }
}

void SshTerminal::resize_pty(int width, int height) { ch_->resize_pty(width, height); }
void SshTerminal::close() { ch_->close(); }
bool SshTerminal::exit_status_ready() { return ch_->exit_status_ready(); }
int SshTerminal::recv_exit_status() { return ch_->recv_exit_status(); }

void SshPart::close() noexcept {
  try {
    if (conn) conn->close();
  } catch (...) {
  }
}

void TunnelPart::close() noexcept {
  if (tunnel) tunnel->stop();
}

std::string failure_kind(std::exception_ptr ep) {
  try {
    // Rethrowing lets the handlers sort the exception by type. The first match wins, so
    // std::exception has to stay last.
    std::rethrow_exception(ep);
  } catch (const HostKeyUnknown&) {
    return "chave de host desconhecida";
  } catch (const HostKeyMismatch&) {
    return "chave de host diferente da confiada";
  } catch (const SshError& e) {
    using K = SshError::Kind;
    switch (e.kind) {
      case K::Timeout: return "tempo esgotado";
      case K::Dns: return "nome não resolvido";
      case K::Refused: return "conexão recusada";
      case K::Os:
        return "erro de rede" + (e.sys_errno ? " (" + std::error_code(e.sys_errno, std::generic_category()).message() + ")"
                                              : std::string());
      case K::Auth: return "autenticação recusada";
      case K::ChannelOpen: return "canal recusado pelo servidor";
      case K::Request: return "pedido recusado pelo servidor (pty/shell)";
      case K::Lost: return "transporte caiu";
      default: return "falha do protocolo SSH";
    }
  } catch (const ChannelTimeout&) {
    return "tempo esgotado";
  } catch (const wg::WgError& e) {
    return std::string("túnel WireGuard: ") + e.what();
  } catch (const std::system_error& e) {
    return "erro do sistema (" + e.code().message() + ")";
  } catch (const std::exception&) {
    return "falha inesperada";
  }
}

}  // namespace qv::term
