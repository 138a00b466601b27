// SPDX-License-Identifier: GPL-3.0-or-later
// Whole iWork documents: arbitrary bytes opened as a ZIP container, then everything IWorkPackage
// offers (app, isLocked, archiveZip with a nested Index.zip, open), and the objects of an index
// followed through their references. ZipError may escape only the container's own opening;
// after that only IWorkPackage::Problem may, and only from open. Anything else is a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "CorvalinBase/IWorkArchive.h"

using CorvalinBase::ByteBuffer;
using CorvalinBase::IWorkObjects;
using CorvalinBase::ZipError;
using CorvalinBase::ZipReader;
namespace IWorkPackage = CorvalinBase::IWorkPackage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<ZipReader> zip;
  try {
    zip.emplace(ByteBuffer(data, data + size));
  } catch (const ZipError&) {
    return 0;
  }
  const auto app = IWorkPackage::app(*zip);
  const bool locked = IWorkPackage::isLocked(*zip);
  (void)IWorkPackage::archiveZip(*zip);
  try {
    const auto content = IWorkPackage::open(*zip);
    if (const auto* index = std::get_if<IWorkObjects>(&content)) {
      if (locked || index->byID().empty()) std::abort();
      std::size_t seen = 0;
      for (const auto& object : index->byID()) {
        const auto found = (*index)[object.id];
        if (!found || found->id != object.id) std::abort();
        for (const auto id : object.message.references(2)) seen += (*index)[id] ? 1 : 0;
        if (seen < 16) (void)index->all(object.type);
      }
      if (seen == SIZE_MAX) std::abort();
    } else if (!std::holds_alternative<ByteBuffer>(content)) {
      std::abort();
    }
  } catch (const IWorkPackage::Problem&) {
  }
  (void)app;
  return 0;
}
