#pragma once
// The model-hub part: the hub client (endpoint, token, repository metadata, downloads over HTTP),
// the layout of the local model cache, the lock that one snapshot's download holds, and the
// manifest that lets a check without network know a snapshot's files and digests.
#include "hub/cache_lock.hpp"         // IWYU pragma: export
#include "hub/http.hpp"               // IWYU pragma: export
#include "hub/hub_client.hpp"         // IWYU pragma: export
#include "hub/snapshot_manifest.hpp"  // IWYU pragma: export
