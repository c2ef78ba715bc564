#pragma once
// Choosing the next token from one row of logits. Random draws use MLX's global
// random state (seed it with mx::random::seed for reproducible runs).

#include <vector>

#include <mlx/mlx.h>

#include "engine/model/text_encoder/llm_generation/prompt_enhance_config.h"

namespace zimage {

namespace mx = mlx::core;

/// Applies the repetition penalty over the last repetitionContextSize ids, then
/// picks greedily (temperature 0), by top-p (0 < topP < 1) or by plain
/// temperature sampling. logits [vocab].
int sampleToken(const mx::array& logits, const GenerationConfig& config, const std::vector<int>& previousTokens);

/// The index of the largest logit.
int argMaxSample(const mx::array& logits);

/// One draw from the categorical distribution with log-probabilities logits / temperature.
int categoricalSample(const mx::array& logits, float temperature);

/// Nucleus sampling: of softmax(logits / temperature) sorted ascending, the
/// entries whose running sum exceeds 1 − topP are kept; the draw uses
/// log(kept + 1e-10), so dropped entries keep a weight of 1e-10, unnormalised.
int topPSample(const mx::array& logits, float temperature, float topP);

/// Divides positive logits (multiplies negative ones) by the penalty at each
/// distinct id of `tokens`; the result replaces `logits` and is returned.
/// No change for no tokens or a penalty of exactly 1.
mx::array applyRepetitionPenalty(mx::array& logits, const std::vector<int>& tokens, float penalty);

}  // namespace zimage
