#include "CorvalinTool/Command.h"

namespace CorvalinTool {

int runCfb(Arguments) { throw std::runtime_error("not available yet"); }

}  // namespace CorvalinTool
