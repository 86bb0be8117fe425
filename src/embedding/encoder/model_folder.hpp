#pragma once
// Finds the folder of an embedding model without any network access.
#include <filesystem>
#include <string>

namespace sonotrim::platform::embed {

// A name that is an existing directory is used as it is; otherwise "owner/name" is looked up in
// the model cache (models--owner--name/snapshots/<revision>, the revision from refs/main). Throws EmbedError
// ("ModelNotFoundError") naming the download command when the model is not there.
std::filesystem::path resolve_model_folder(const std::string& model_name);

}  // namespace sonotrim::platform::embed
