#include "CorvalinTool/Command.h"

namespace CorvalinTool {

int runMeter(Arguments) { throw std::runtime_error("not available yet"); }

}  // namespace CorvalinTool
