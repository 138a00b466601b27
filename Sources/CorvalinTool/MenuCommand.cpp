#include "CorvalinTool/Command.h"

namespace CorvalinTool {

int runMenu(Arguments) { throw std::runtime_error("not available yet"); }

}  // namespace CorvalinTool
