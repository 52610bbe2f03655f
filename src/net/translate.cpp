#include "net/translate.h"

namespace kestrin::net {

// Not built yet: no service is reached and the result is empty, which the
// posting stage treats as a failed translation.
std::string Translate(TranslateContext&, int, int, int, std::string_view, int) { return {}; }

}  // namespace kestrin::net
