#pragma once
// A run's executing steps: its event forwarder writes them, the stop request and the
// diagnostics read them.
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.hpp"

namespace corvane::runs {

class ActiveSteps final : public app::ActiveStepsView {
 public:
  void started(const std::string& branch_start_id, const std::string& step_id);
  // Every branch whose current step this is.
  void finished(const std::string& step_id);
  std::vector<std::pair<std::string, std::string>> by_branch() const override;

 private:
  mutable std::mutex m_;
  std::map<std::string, std::string> by_branch_;
};

}  // namespace corvane::runs
