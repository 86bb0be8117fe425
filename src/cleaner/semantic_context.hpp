#pragma once
// The cleaner's run state: the settings read at setup, the word stream and prepared phrases,
// the embedding backend and vectors, and the records every later phase shares (removal flags,
// provenance log, pairwise cache, groups, counters and diagnostics).
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cleaner/cleaner_types.hpp"
#include "cleaner/lexical.hpp"
#include "cleaner/pairwise_cache.hpp"
#include "cleaner/removal_provenance.hpp"
#include "cleaner/tail_measures.hpp"
#include "cleaner/unique_content.hpp"
#include "common/json.hpp"
#include "embedding/semantic_embed.hpp"

namespace sonotrim::cleaner {

inline constexpr double kStartArtifactWindowSec = 0.1;
inline constexpr double kStartArtifactMinCutSec = 0.12;

// Every setting of the cleaner's frame, read once from the options.
struct SemanticSettings {
  double similarity_threshold = 0.67;
  double lexical_gap = 0.45;
  bool strict_mode = true;
  bool disfluency_enabled = true;
  bool lexical_requested = true;
  bool lexical_enabled = true;
  bool lexical_veto_requested = true;
  bool lexical_veto_enabled = true;
  bool semantic_enabled = false;
  double phrase_gap = 0.6;
  long long phrase_min_words = 2;
  long long phrase_short_tail = 2;
  double clamp_guard = 0.0;
  double handle_sec = 0.1;
  double micro_cut_sec = 0.08;
  bool max_logging = false;
  bool debug_enabled = true;
  bool bad_takes_log_enabled = false;
  long long diagnostics_sample_limit = 10;
  long long diagnostics_partial_limit = 10;
  long long diagnostics_group_links_limit = 80;
  bool normalize_word_timings = true;
  double max_word_sec = 1.2;
  double word_fallback_dur_sec = 0.16;
  double word_min_dur_sec = 0.05;
  bool force_snap_inside_word = true;
  Json force_snap_max_raw;                   // the raw option value
  std::optional<double> force_snap_max_sec;  // its number
  std::optional<double> total_duration_hint;
  Json speech_blocks = Json::array();
  double start_artifact_window_sec = kStartArtifactWindowSec;
  double start_artifact_min_cut_sec = kStartArtifactMinCutSec;
};

// Reads the settings. Throws std::runtime_error for a required key that is present but not a
// number (retakeLexicalGapSec, retakeSemanticClampGuardSec, retakeSemanticHandleMs).
SemanticSettings read_semantic_settings(const Json& options, const Json& segments);

// The state of one cleaner run. It is neither copied nor moved: the pairwise cache, the tail
// memo and the provenance log point at its phrase and vector lists.
struct SemanticState {
  SemanticState() = default;
  SemanticState(const SemanticState&) = delete;
  SemanticState& operator=(const SemanticState&) = delete;

  // ---- from setup -----------------------------------------------------------------------
  Json options = Json::object();
  SemanticSettings settings;
  Json diagnostics_budget =
      Json::object();  // sampleLimit, partialSampleLimit, partialExampleLimit, groupLinkLimit
  Json lexical_gate_params = Json::object();
  Json semantic_gate_params = Json::object();
  Json phrase_build_stats = Json::object();
  Json harsh_cuts = Json::object();
  Json word_timing_stats = Json::object();
  Json diag_phrase_stats = Json::object();

  Json words_raw = Json::array();
  Json words = Json::array();  // normalised words
  Json cleaned_words = Json::array();
  RangeList lexical_ranges;
  Json lexical_removed_words = Json::array();
  RangeList lexical_ranges_apply;
  std::vector<Phrase> phrases;
  Json phrase_build_samples = Json::array();

  semantic_embed::BackendPtr backend;
  Json backend_diag;  // null when semantic comparison is off
  Json backend_attempted;
  Json backend_error;
  Json backend_trace_hint;

  // ---- shared run records -------------------------------------------------------------------
  std::vector<semantic_embed::EmbeddingVector> vectors;
  std::unique_ptr<PairwiseFeatureCache> pairwise_cache;  // built by build_pairwise_cache()
  std::vector<bool> removed;                             // one per phrase; true = cut
  long long removed_count = 0;
  RemovalProvenanceLog phrase_removal_provenance;
  UniqueContentRecord unique_content;  // settings filled by the driver before keep selection
  TailMeasures tails;

  // Grouping and group keep selection.
  std::vector<std::vector<std::size_t>> groups;              // phrase indices per group, in group order
  std::vector<long long> group_id_map;                       // per phrase: its group id, or -1
  std::map<std::size_t, std::size_t> group_keep_map;         // group id -> kept phrase
  std::map<std::size_t, std::string> group_keep_reason_map;  // group id -> keep reason
  std::set<std::size_t> near_pair_complete_tail_keeps;
  std::map<std::size_t, Json> protected_drops;  // phrase index -> guard details
  // Read at setup: retakeRunContext "full_pipeline" or "manual_apply" (trimmed, lower-cased).
  bool retake_full_pipeline_mode = false;
  bool pass2_use_morph = true;                 // retakeLexicalUseMorph
  long long pass2_unique_token_min_chars = 3;  // retakePass2UniqueTokenMinChars, >= 1
  long long global_unique_veto_min_chars = 3;  // retakeGlobalUniqueVetoMinChars, >= 1
  IntraRepeatIndex intra_repeat_index;

  // Diagnostics records by their run names (Json because they are reported as they are):
  // comparisons, group_links, block_bypass_count, rep_centroid_checks, candidate_stats,
  // group_keep_reasons, group_details, group_score_removal_traces, semantic_samples,
  // intra_repeat_stats, pass2_stats, tie_last_hc_stats, global_dedup_stats, stub_suppression,
  // tail_head_cleanup_stats, clause_continuity_rescue_stats, the global_* and short_template_*
  // setting echoes, and the cut-range values of the driver's last step.
  Json values = Json::object();

  // ---- operations -------------------------------------------------------------------------
  // Stores the vectors, records embeddingEmptyCount / vectorCount / vectorMissingCount in
  // diag_phrase_stats and builds the pairwise cache over phrases, vectors and options.
  void attach_vectors(std::vector<semantic_embed::EmbeddingVector> embedded);
  // Records the provenance first, then flags the phrase and counts it. False (and nothing
  // changes) when the index is outside the list or the phrase is already removed.
  bool remove_phrase(long long idx, const std::string& removed_by_pass, const std::string& reason,
                     std::optional<long long> paired_with_index = std::nullopt, const Json& extra = Json());
  // Puts a removed phrase back and withdraws its provenance record (seen entry, pass count,
  // samples).
  bool restore_phrase(long long idx);
  bool is_removed(long long idx) const;
  std::size_t phrase_count() const { return phrases.size(); }
};

}  // namespace sonotrim::cleaner
