#include "CorvalinTool/Command.h"

namespace CorvalinTool {

int runZip(Arguments) { throw std::runtime_error("not available yet"); }

}  // namespace CorvalinTool
