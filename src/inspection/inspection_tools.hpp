// The four read-only tools through which the reviewing agent sees a pull
// request: list_files, read_file, diff and search. Each call reads the
// comparison description ({dir, head, base}) and reaches the repository only
// through the hardened git runner, reading git objects of the two revisions.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/json.hpp"

namespace tarv {

// The tool definitions the server lists: name, description, inputSchema.
Json inspection_tool_definitions();

// Runs one tool call: an object for list_files and diff, a string for
// read_file and search; a failure is a plain Error whose message is meant for
// the agent. Abandoning the call kills its git process group.
boost::asio::awaitable<Json> call_inspection_tool(const Json& source, std::string name, Json arguments);

// The text of the regular tracked file `path` at `revision` (a blob of mode
// 100644 or 100755, else "Only regular tracked files can be read"; a NUL byte:
// "Binary file cannot be read as text"), invalid UTF-8 replaced. The read_file
// tool and the repository guidance read files this way.
boost::asio::awaitable<std::string> read_tracked_text(std::string dir, std::string revision, std::string path);

}  // namespace tarv
