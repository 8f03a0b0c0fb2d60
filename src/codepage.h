// Text printed by the Windows command-line tools, made UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace arcadel {

// A tool started without a window writes in its console's code page, which
// is the OEM code page (850 on a Spanish Windows) unless it is UTF-8 already.
// Output that is valid UTF-8 stays as it is; other output is read in the OEM
// code page on Windows. On Linux the stand-in tools write UTF-8 and the text
// is kept as it is.
std::string toolTextToUTF8(std::string_view bytes);

}  // namespace arcadel
