#pragma once
// The entries of the six commands. Each takes its argument vector (element 0 the script name)
// and gives its result: null for none, or a number or text that the front door turns into the
// exit status.
#include <string>
#include <vector>

#include "common/json.hpp"

namespace sonotrim {

using Argv = std::vector<std::string>;

namespace analysis {
Json main(const Argv& argv);
}
namespace subtitles {
Json main(const Argv& argv);
}
namespace model_manager {
Json main(const Argv& argv);
}
namespace smart_markers_search {
Json main(const Argv& argv);
}
namespace topic_color_map {
Json main(const Argv& argv);
}
namespace btx_analyze {
Json main(const Argv& argv);
}

// The answer of a command whose module is not built yet.
Json not_available_answer(const std::string& command);

}  // namespace sonotrim
