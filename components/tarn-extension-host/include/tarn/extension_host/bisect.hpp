// The extension bisection: the activated extensions are halved until the user's answers single
// out one. Each round enables the first half of the suspects and disables the rest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarn/json/record.hpp"

namespace tarn::extension_host {

// What every bisection command but the reset answers.
struct BisectView {
  bool active = false;
  std::uint32_t round = 0;
  std::uint32_t total_rounds = 0;
  std::vector<std::string> all_extension_ids;
  std::vector<std::string> enabled_ids;
  std::vector<std::string> disabled_ids;
  std::vector<std::string> confirmed_bad;
  std::vector<std::string> confirmed_good;
};
const json::RecordSpec<BisectView>& record_spec(json::Tag<BisectView>);

class BisectState {
public:
  void start(std::vector<std::string> ids);
  // The problem shows with the enabled half alone: the cause is in it.
  void mark_bad();
  // The problem is gone with the enabled half alone: the cause is in the disabled half.
  void mark_good();
  // The suspects this round disables; empty once the bisection is over.
  std::vector<std::string> disabled_half() const;
  BisectView view() const;

private:
  std::size_t half() const { return suspects_.size() / 2; }

  bool active_ = false;
  std::uint32_t round_ = 0;
  std::vector<std::string> all_extension_ids_;
  std::vector<std::string> suspects_;
  std::vector<std::string> confirmed_bad_;
  std::vector<std::string> confirmed_good_;
};

} // namespace tarn::extension_host
