// A test bot for the announcer: a UDP socket on the loopback that decrypts with OpenSSL's EVP layer.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "weft.h"

namespace {

constexpr unsigned long kLoopback = 0x7f000001UL;
// The starting vector as the bots' documentation gives it.
constexpr const char *kVectorHex = "5e31a70cd4926bf8";

std::string hex_bytes(const char *hex) {
  std::string out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return out;
}

// Blowfish CFB64 through EVP and the legacy provider, as a bot would do it.
std::string bot_crypt(const std::string &key, const std::string &in, bool encrypt) {
  static OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER *deflt = OSSL_PROVIDER_load(nullptr, "default");
  (void)legacy;
  (void)deflt;
  EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "BF-CFB", nullptr);
  EXPECT_NE(cipher, nullptr);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  std::string iv = hex_bytes(kVectorHex);
  EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr);
  EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size()));
  EVP_CipherInit_ex2(ctx, nullptr, reinterpret_cast<const unsigned char *>(key.data()),
                     reinterpret_cast<const unsigned char *>(iv.data()), encrypt ? 1 : 0, nullptr);
  std::string out(in.size(), '\0');
  int len = 0;
  EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &len,
                   reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size()));
  EXPECT_EQ(len, static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return out;
}

// A bot: a UDP socket on the loopback with its password.
struct TestBot {
  int fd = -1;
  int port = 0;
  std::string pass;
  int server_port = 0;  // learnt from the first datagram
  explicit TestBot(std::string password) : pass(std::move(password)) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(kLoopback);
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~TestBot() { close(fd); }
  TestBot(const TestBot &) = delete;
  TestBot &operator=(const TestBot &) = delete;

  // The raw payload of the next datagram, running poll cycles while waiting; "" when none.
  std::string raw(int tries = 40) {
    char buf[4096];
    for (int i = 0; i < tries; i++) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
      if (n >= 0) {
        server_port = ntohs(from.sin_port);
        return std::string(buf, static_cast<size_t>(n));
      }
      weft_poll(10000, 0);
    }
    return "";
  }
  std::string line(int tries = 40) { return bot_crypt(pass, raw(tries), false); }
  // Every line that comes within a few cycles.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (std::string l = line(); !l.empty(); l = line(5)) out.push_back(l);
    return out;
  }
  void send_raw(const std::string &payload, int to_port) const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(kLoopback);
    sa.sin_port = htons(static_cast<uint16_t>(to_port));
    sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  }
  void query(const std::string &text, const std::string &key = "") const {
    send_raw(bot_crypt(key.empty() ? pass : key, text, true), server_port);
  }
};

}  // namespace
