// SPDX-License-Identifier: GPL-3.0-or-later
// Arbitrary text posted under the request name, as the converter's intake reads it. It never
// throws or crashes; a request it takes decodes to the same value through the plain decoder and
// has an id that can form a reply name; a refusal answers accepted then done under that id; the
// same text read again is never taken a second time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "CorvalinApp/Service/Listener.h"
#include "CorvalinBase/RequestChannel.h"

using namespace CorvalinBase::RequestChannel;
using CorvalinApp::Intake;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CorvalinApp::IntakeLimits limits;
  limits.maxPaths = 8;  // small, so the fuzzer reaches the refusals
  limits.maxValues = 64;
  limits.maxPathBytes = 64;
  Intake intake(limits, 1234);
  const auto outcome = intake.read(text);
  switch (outcome.kind) {
    case Intake::Outcome::Kind::request: {
      const auto plain = decode<Request>(text);
      if (!plain || !(*plain == outcome.request)) std::abort();
      if (!intake.isAnswerableId(outcome.request.id)) std::abort();
      if (outcome.request.paths.size() > limits.maxPaths) std::abort();
      break;
    }
    case Intake::Outcome::Kind::refusal:
      if (outcome.refusal.size() != 2 || outcome.refusal[0].state != Reply::State::accepted ||
          outcome.refusal[1].state != Reply::State::done ||
          outcome.refusal[0].id != outcome.refusal[1].id ||
          !intake.isAnswerableId(outcome.refusal[0].id)) {
        std::abort();
      }
      break;
    case Intake::Outcome::Kind::ignored: return 0;
  }
  if (intake.read(text).kind != Intake::Outcome::Kind::ignored) std::abort();
  return 0;
}
