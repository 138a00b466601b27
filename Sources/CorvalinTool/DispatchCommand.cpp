#include "CorvalinTool/Command.h"

namespace CorvalinTool {

int runConvert(Arguments) { throw std::runtime_error("not available yet"); }
int runOther(Arguments) { throw std::runtime_error("not available yet"); }
int runExplain(Arguments) { throw std::runtime_error("not available yet"); }

}  // namespace CorvalinTool
