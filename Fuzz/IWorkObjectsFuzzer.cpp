// SPDX-License-Identifier: GPL-3.0-or-later
// IWorkObjects::parse on arbitrary ".iwa" bytes: only IWorkPackage::Problem may escape. Every
// object's message must stay readable after the input is gone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "CorvalinBase/IWorkArchive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using CorvalinBase::IWorkObjects;
  std::vector<IWorkObjects::Object> objects;
  {
    const CorvalinBase::ByteBuffer copy(data, data + size);
    try {
      objects = IWorkObjects::parse(copy);
    } catch (const CorvalinBase::IWorkPackage::Problem& problem) {
      if (problem.kind() != CorvalinBase::IWorkPackage::Problem::Kind::damaged) std::abort();
      return 0;
    }
  }
  std::size_t total = 0;
  for (const auto& object : objects) {
    for (const auto& field : object.message.fields()) total += field.value.bytes.size();
    (void)object.message.reference(2);
  }
  return total == SIZE_MAX ? 1 : 0;
}
