#include "CorvalinTool/Command.h"

namespace CorvalinTool {

int runIWork(Arguments) { throw std::runtime_error("not available yet"); }
int runSnappy(Arguments) { throw std::runtime_error("not available yet"); }

}  // namespace CorvalinTool
