// NUKE and UNNUKE: charging the owners of a bad release, moving it aside, and undoing it.
// Results: handlers give 0 once they replied; helpers give 0, or -1, or the value named.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct login_node;

// What a nuke charged one owner; kept in the nuked release so that UNNUKE refunds exactly that.
struct nuke_charge {
  std::string user;
  std::string group;
  uint32_t files;
  uint64_t bytes;
  int64_t charge;
};

// The stored charge record: a 16-byte header ("NK01", multiplier, ratio, count) and 48 bytes per owner.
constexpr size_t NUKE_RECORD_HEADER = 16;
constexpr size_t NUKE_RECORD_ENTRY = 48;
std::vector<unsigned char> nuke_record_encode(int multiplier, int ratio, const std::vector<nuke_charge> &charges);
int nuke_record_decode(const unsigned char *data, size_t size, std::vector<nuke_charge> *charges);  // 0, or -1

// A multiplier word: a decimal whole number from 0 to 2147483647, else -1.
int nuke_multiplier(const char *word);
// bytes x ratio x multiplier: 0, or -1 when it does not fit signed 64 bits. A ratio below 0 charges nothing.
int nuke_charge_of(uint64_t bytes, int ratio, int multiplier, int64_t *charge);
// Folds a client path against the working directory into a path below the root ("/a/b"): 0, or -1 when
// ".." would leave the root.
int nuke_resolve(const char *cwd, const char *arg, std::string *out);
// The reason as it may stand in a file name: "/" and control bytes replaced, cut to max bytes.
std::string nuke_reason_name(const char *reason, size_t max);

int login_site_nuke(login_node *t, char *args);
int login_site_unnuke(login_node *t, char *args);
