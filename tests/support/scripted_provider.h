// An in-process model provider that answers from a script and records every
// call, for tests of the planner and the repair loop that need no network.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "failure/context.h"
#include "failure/error.h"
#include "provider/provider.h"

namespace palimbra::testing {

class ScriptedProvider : public provider::ModelProvider {
 public:
  struct Call {
    std::string System;
    std::string User;
  };

  // Queues a reply text; `endpoint` names the answering entry.
  ScriptedProvider& Reply(std::string text, std::string endpoint = "") {
    provider::ModelReply r;
    r.Text = std::move(text);
    r.Endpoint = std::move(endpoint);
    script_.emplace_back(std::move(r));
    return *this;
  }
  // Queues a failed call.
  ScriptedProvider& Fail(failure::Error err) {
    script_.emplace_back(failure::Fail(std::move(err)));
    return *this;
  }

  failure::Result<provider::ModelReply> Complete(const failure::Context&, std::string_view system,
                                                 std::string_view user) override {
    calls_.push_back(Call{std::string(system), std::string(user)});
    if (script_.empty()) return failure::Fail(failure::Error("scripted provider: no reply left"));
    auto next = std::move(script_.front());
    script_.pop_front();
    return next;
  }

  const std::vector<Call>& Calls() const { return calls_; }

 private:
  std::deque<failure::Result<provider::ModelReply>> script_;
  std::vector<Call> calls_;
};

}  // namespace palimbra::testing
