#include "CorvalinTool/Command.h"

namespace CorvalinTool {

int runHash(Arguments) { throw std::runtime_error("not available yet"); }
int runIdentity(Arguments) { throw std::runtime_error("not available yet"); }
int runUnique(Arguments) { throw std::runtime_error("not available yet"); }

}  // namespace CorvalinTool
