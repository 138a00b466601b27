// SPDX-License-Identifier: GPL-3.0-or-later
// Schema-less reading of protocol-buffer messages: ProtoMessage parsing plus a full recursive walk
// of every nested message (ProtoMessage::walk), against two walks with protobuf's CodedInputStream
// over the same bytes:
// - schemaWalk knows the schema: it enters Document fields 2, 3 and 9 (the messages), decodes the
//   packed list in field 10 and takes views of the strings (generated code would copy them);
// - rawWalk knows no schema: it tries every bytes value as a message, as protoc --decode_raw does,
//   and judges a message as ProtoMessage::parse does, so it visits exactly the fields ours does.
// Every side reads every value it meets: numbers are summed, a bytes value that is not entered adds
// its length. ProtoMessage and rawWalk must come to the same sum (checked before timing).
#include <google/protobuf/io/coded_stream.h>

#include <random>
#include <string>
#include <vector>

#include "CorvalinBase/ProtoMessage.h"
#include "IWorkBenchRatios.h"
#include "IWorkTestSchema.pb.h"

namespace {

using CorvalinBase::ByteView;
using CorvalinBase::ProtoMessage;
using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;

// Object messages shaped like an iWork archive's: short titles, references, sizes, packed lists.
struct Corpus {
  ByteView all;
  std::vector<std::pair<std::size_t, std::size_t>> messages;  // offset, length
  Corpus() {
    std::mt19937_64 random(5);
    std::string bytes;
    const char* const words[] = {
        "Title", "Body", "Caption", "Heading 1", "Table 1", "Sheet", "Notes for the presenter"};
    while (bytes.size() < (8u << 20)) {
      corvalin::iworktest::Document document;
      document.set_title(words[random() % 7]);
      document.mutable_root()->set_identifier(random() % 100000);
      for (int i = 0, n = static_cast<int>(random() % 12); i < n; ++i) {
        document.add_children()->set_identifier(random() % 100000);
      }
      document.set_zoom(1.25);
      document.set_visible(true);
      document.mutable_size()->set_width(static_cast<float>(random() % 1000));
      document.mutable_size()->set_height(static_cast<float>(random() % 1000));
      for (int i = 0, n = static_cast<int>(random() % 8); i < n; ++i) {
        document.add_counts(static_cast<std::int64_t>(random() % 5000));
      }
      if (random() % 3 == 0) document.add_names(words[random() % 7]);
      const std::string encoded = document.SerializeAsString();
      messages.emplace_back(bytes.size(), encoded.size());
      bytes += encoded;
    }
    all = ByteView::owning(CorvalinBase::ByteBuffer(bytes.begin(), bytes.end()));
  }
};

const Corpus& corpus() {
  static const Corpus instance;
  return instance;
}

// Every number summed; every bytes value tried as a message and walked when it parses, its length
// summed when it does not.
struct Summer {
  std::uint64_t sum = 0;
  void field(int, std::int64_t, const ProtoMessage::FieldRef& value, bool nested) {
    if (value.kind != ProtoMessage::Value::Kind::bytes) {
      sum += value.number;
    } else if (!nested) {
      sum += value.bytes.size();
    }
  }
  void leave(int) {}
};

// The schema-guided peer: Document fields 2, 3 and 9 are messages, 10 a packed list of varints, 1
// and 11 strings; nothing is tried.
bool walkCoded(const std::uint8_t* data, int size, bool document, std::uint64_t& sum) {
  CodedInputStream input(data, size);
  // Both peers stop at the end by position: a ReadTag there goes out of line to find nothing.
  while (input.CurrentPosition() < size) {
    const std::uint32_t tag = input.ReadTag();
    if (tag == 0) return false;
    switch (WireFormatLite::GetTagWireType(tag)) {
      case WireFormatLite::WIRETYPE_VARINT: {
        std::uint64_t value;
        if (!input.ReadVarint64(&value)) return false;
        sum += value;
        break;
      }
      case WireFormatLite::WIRETYPE_FIXED64: {
        std::uint64_t value;
        if (!input.ReadLittleEndian64(&value)) return false;
        sum += value;
        break;
      }
      case WireFormatLite::WIRETYPE_FIXED32: {
        std::uint32_t value;
        if (!input.ReadLittleEndian32(&value)) return false;
        sum += value;
        break;
      }
      case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
        std::uint32_t length;
        if (!input.ReadVarint32(&length)) return false;
        const int at = input.CurrentPosition();
        const int number = static_cast<int>(WireFormatLite::GetTagFieldNumber(tag));
        if (document && number == 10) {  // by position rather than PushLimit: cheaper
          const int end = at + static_cast<int>(length);
          while (input.CurrentPosition() < end) {
            std::uint64_t value;
            if (!input.ReadVarint64(&value)) return false;
            sum += value;
          }
          if (input.CurrentPosition() != end) return false;  // the last varint ran past the list
          break;
        }
        if (!input.Skip(static_cast<int>(length))) return false;
        if (document && (number == 2 || number == 3 || number == 9)) {
          if (!walkCoded(data + at, static_cast<int>(length), false, sum)) return false;
        } else {
          sum += length;
        }
        break;
      }
      default:
        return false;
    }
  }
  return input.ConsumedEntireMessage() || input.CurrentPosition() == size;
}

// The schema-less peer: every length-delimited value is tried as a message (as protoc
// --decode_raw does) and counted as bytes when that fails. Field number 0 is refused, as
// ProtoMessage::parse refuses it.
bool walkCodedRaw(const std::uint8_t* data, int size, int depth, std::uint64_t& sum) {
  CodedInputStream input(data, size);
  std::uint64_t local = 0;
  while (input.CurrentPosition() < size) {
    // A zero tag ends a message for CodedInputStream; here, as for parse, it is malformed.
    const std::uint32_t tag = input.ReadTag();
    if (WireFormatLite::GetTagFieldNumber(tag) == 0) return false;
    switch (WireFormatLite::GetTagWireType(tag)) {
      case WireFormatLite::WIRETYPE_VARINT: {
        std::uint64_t value;
        if (!input.ReadVarint64(&value)) return false;
        local += value;
        break;
      }
      case WireFormatLite::WIRETYPE_FIXED64: {
        std::uint64_t value;
        if (!input.ReadLittleEndian64(&value)) return false;
        local += value;
        break;
      }
      case WireFormatLite::WIRETYPE_FIXED32: {
        std::uint32_t value;
        if (!input.ReadLittleEndian32(&value)) return false;
        local += value;
        break;
      }
      case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
        std::uint32_t length;
        if (!input.ReadVarint32(&length)) return false;
        const int at = input.CurrentPosition();
        if (!input.Skip(static_cast<int>(length))) return false;
        std::uint64_t inner = 0;
        if (depth < ProtoMessage::maxWalkDepth &&
            walkCodedRaw(data + at, static_cast<int>(length), depth + 1, inner)) {
          local += inner;
        } else {
          local += length;
        }
        break;
      }
      default:
        return false;
    }
  }
  if (input.CurrentPosition() != size) return false;
  sum += local;
  return true;
}

void setBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(corpus().all.size()));
}

void BM_ProtoMessage_parseAndWalk(benchmark::State& state) {
  const Corpus& c = corpus();
  {  // both schema-less walks visit the same fields
    Summer summer;
    std::uint64_t raw = 0;
    for (const auto& [offset, length] : c.messages) {
      ProtoMessage::parse(*c.all.slice(offset, length))->walk(summer);
      walkCodedRaw(c.all.data() + offset, static_cast<int>(length), 0, raw);
    }
    if (summer.sum != raw) state.SkipWithError("ProtoMessage and the raw walk disagree");
  }
  for (auto _ : state) {
    Summer summer;
    for (const auto& [offset, length] : c.messages) {
      const auto message = ProtoMessage::parse(*c.all.slice(offset, length));
      message->walk(summer);
    }
    benchmark::DoNotOptimize(summer.sum);
  }
  setBytes(state);
}

// The same walk in one pass, without a message: each top-level byte read once.
void BM_ProtoMessage_walkBytes(benchmark::State& state) {
  const Corpus& c = corpus();
  {  // the one-pass walk visits what parse and walk visit
    Summer summer;
    std::uint64_t raw = 0;
    for (const auto& [offset, length] : c.messages) {
      if (!ProtoMessage::walkBytes(c.all.span().subspan(offset, length), summer)) {
        state.SkipWithError("walk failed");
      }
      walkCodedRaw(c.all.data() + offset, static_cast<int>(length), 0, raw);
    }
    if (summer.sum != raw) state.SkipWithError("ProtoMessage and the raw walk disagree");
  }
  for (auto _ : state) {
    Summer summer;
    for (const auto& [offset, length] : c.messages) {
      ProtoMessage::walkBytes(c.all.span().subspan(offset, length), summer);
    }
    benchmark::DoNotOptimize(summer.sum);
  }
  setBytes(state);
}

void BM_CodedInputStream_schemaWalk(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const auto& [offset, length] : c.messages) {
      if (!walkCoded(c.all.data() + offset, static_cast<int>(length), true, sum)) {
        state.SkipWithError("walk failed");
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  setBytes(state);
}

void BM_CodedInputStream_rawWalk(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const auto& [offset, length] : c.messages) {
      if (!walkCodedRaw(c.all.data() + offset, static_cast<int>(length), 0, sum)) {
        state.SkipWithError("walk failed");
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  setBytes(state);
}

}  // namespace

BENCHMARK(BM_ProtoMessage_parseAndWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProtoMessage_walkBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodedInputStream_schemaWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodedInputStream_rawWalk)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  return IWorkBench::runWithRatios(
      argc, argv,
      {{"BM_ProtoMessage_parseAndWalk", "BM_CodedInputStream_schemaWalk", 1.3},
       {"BM_ProtoMessage_parseAndWalk", "BM_CodedInputStream_rawWalk", 1.5},
       {"BM_ProtoMessage_walkBytes", "BM_CodedInputStream_schemaWalk", 1.3},
       {"BM_ProtoMessage_walkBytes", "BM_CodedInputStream_rawWalk", 1.5}});
}
