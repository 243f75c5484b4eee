#include "runs/active_steps.hpp"

namespace corvane::runs {

void ActiveSteps::started(const std::string& branch_start_id, const std::string& step_id) {
  std::lock_guard l(m_);
  by_branch_[branch_start_id] = step_id;
}

void ActiveSteps::finished(const std::string& step_id) {
  std::lock_guard l(m_);
  std::erase_if(by_branch_, [&](const auto& entry) { return entry.second == step_id; });
}

std::vector<std::pair<std::string, std::string>> ActiveSteps::by_branch() const {
  std::lock_guard l(m_);
  return {by_branch_.begin(), by_branch_.end()};
}

}  // namespace corvane::runs
