/*
 * Computes normalisation, modulation, gating, SiLU and rotary steps as single CPU primitives that
 * work row by row, and holds an equivalent MLX graph for them in `composed`. A public function
 * checks shapes, takes the composed form when a kernel cannot serve the call, and otherwise wraps
 * RowKernel, GroupNormKernel or FusedStage in a lazy array. On evaluation eval_cpu queues a static
 * run(), which splits the rows with parallelFor and works in float32 scratch. RowKernel rounds
 * between steps as the composed dtypes do, while FusedStage rounds once at the end. The order of
 * an inputs vector is a contract between the function that fills it and the kernel that indexes
 * it.
 */
#include "kit/nn/fused.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/nn/activations.h"
#include "kit/nn/compute.h"
#include "kit/nn/cpu_kernel.h"
#include "kit/nn/shape_text.h"
#include "kit/nn/thread_pool.h"

namespace kit::nn {

namespace {

// Each value fixes the meaning of the inputs by position: source 0 is the row loaded first and the
// one whose buffer may become the output.
enum class RowOp { rmsNorm, modulate, gatedResidual, siluGate, rotary };

// What a row kernel computes and where the composed form rounds in between.
struct RowPlan {
    RowOp op;
    // Added to the mean square under the root; rmsNorm is the one operation here that reads it.
    float eps = 0;
    mx::Dtype stage = mx::float32;   // rmsNorm: x·r before the weight; modulate: 1 + scale; siluGate: SiLU(a)
    mx::Dtype middle = mx::float32;  // modulate: x·(1 + scale) before the shift; gatedResidual: gate·x
};

// Values a thread claims at a time.
constexpr std::int64_t kRowGrainValues = 1 << 15;

// Sixteen independent partial sums let the additions run in vector lanes instead of one dependent
// chain. For n = 35 the blocks cover 32 values and the tail loop the last 3. The result can differ
// in its last bits from a plain left-to-right sum.
KIT_NN_VECTOR float sumOfSquares(const float* x, std::int64_t n) {
    float partial[16] = {};
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (int j = 0; j < 16; ++j) partial[j] += x[i + j] * x[i + j];
    float sum = 0;
    for (; i < n; ++i) sum += x[i] * x[i];
    for (float p : partial) sum += p;
    return sum;
}

KIT_NN_VECTOR void scaleRow(float* y, const float* x, float factor, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) y[i] = x[i] * factor;
}

// y may be the same row as a or b, since element i is read before it is written; the kernels below
// call it that way.
KIT_NN_VECTOR void multiplyRow(float* y, const float* a, const float* b, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) y[i] = a[i] * b[i];
}

KIT_NN_VECTOR void addRow(float* y, const float* a, const float* b, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) y[i] = a[i] + b[i];
}

// Called with y equal to a, turning a loaded scale row into its factor in place.
KIT_NN_VECTOR void onePlusRow(float* y, const float* a, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) y[i] = 1.0f + a[i];
}

// Treats neighbouring values as one 2-D point and turns it by the angle whose cosine and sine sit
// at the same two positions of cosSin. The point (1, 0) with c = 0, s = 1 becomes (0, 1). An odd
// last value would stay unwritten, so callers must pass an even n.
KIT_NN_VECTOR void rotateRow(float* y, const float* x, const float* cosSin, std::int64_t n) {
    for (std::int64_t j = 0; j + 1 < n; j += 2) {
        // Both halves of the pair are copied out first, because each result needs both.
        float a = x[j], b = x[j + 1], c = cosSin[j], s = cosSin[j + 1];
        y[j] = a * c - b * s;
        y[j + 1] = a * s + b * c;
    }
}

// Lazy node for one RowOp. Its inputs may have differing dtypes and broadcast shapes; each is read
// as float32 rows of the output's shape, and the result is stored in the output's dtype.
class RowKernel : public cpu::Kernel {
public:
    RowKernel(mx::Stream stream, RowPlan plan) : Kernel(stream), plan_(plan) {}
    const char* name() const override { return "kit::nn::RowKernel"; }
    // MLX can merge nodes that report themselves equivalent, so every plan field that affects the
    // result, rounding dtypes included, has to be compared. The cast relies on being asked about a
    // primitive of the same type.
    bool is_equivalent(const mx::Primitive& other) const override {
        auto& o = static_cast<const RowKernel&>(other).plan_;
        return plan_.op == o.op && plan_.eps == o.eps && plan_.stage == o.stage && plan_.middle == o.middle;
    }
    void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
        // Every row's inputs are loaded before its result is stored: the first
        // input may serve as the output when nothing else holds it.
        dispatchInPlace(inputs, outputs, 0, [plan = plan_](auto& in, auto& out) { run(plan, in, out[0]); });
    }

private:
    static void run(const RowPlan& plan, const std::vector<mx::array>& inputs, mx::array& out) {
        const auto& shape = out.shape();
        // A zero-width output yields zero rows instead of a division by zero.
        const std::int64_t width = shape.back(), rows = width ? std::int64_t(out.size()) / width : 0;
        std::vector<cpu::Rows> sources;
        // Viewing each input through the output's shape gives a broadcast input zero strides, so
        // the loop below can use the same r for every source.
        for (const auto& a : inputs) sources.emplace_back(a, shape);
        auto* dst = out.data<char>();
        const auto outRowBytes = width * out.itemsize();
        // Room for four rows of one thread: a, b and c for inputs, y for the result.
        const PerThread<float> buffers{std::size_t(4 * width)};
        // The grain is counted in rows: a width of 1024 gives 32768 / 1024 = 32 rows per claim,
        // and a width above 32768 would give 0, hence the lower bound of 1.
        parallelFor(rows, std::max<std::int64_t>(1, kRowGrainValues / std::max<std::int64_t>(width, 1)),
                    [&](std::int64_t begin, std::int64_t end) {
                        float* a = buffers.mine();
                        float *b = a + width, *c = b + width, *y = c + width;
                        for (auto r = begin; r < end; ++r) {
                            // In every case below the remaining sources are loaded before storeRow
                            // runs at the end, which is what dispatchInPlace demands when source 0
                            // and the output share a buffer.
                            sources[0].load(r, width, a);
                            switch (plan.op) {
                                case RowOp::rmsNorm: {
                                    // Reciprocal root mean square. For the row (3, 4) with a
                                    // negligible eps the mean square is 12.5 and the factor about
                                    // 0.283, giving (0.849, 1.131), whose mean square is 1. For an
                                    // all-zero row only eps keeps the divisor above zero.
                                    float inverse =
                                        1.0f / std::sqrt(sumOfSquares(a, width) / float(width) + plan.eps);
                                    scaleRow(y, a, inverse, width);
                                    // The extra rounding is needed only when a weight follows;
                                    // without one, storeRow performs the single rounding of x·r.
                                    if (sources.size() > 1) {
                                        cpu::roundRow(y, width, plan.stage);
                                        sources[1].load(r, width, b);
                                        multiplyRow(y, y, b, width);
                                    }
                                    break;
                                }
                                case RowOp::modulate:
                                    sources[1].load(r, width, b);
                                    // The composed form adds 1 in the scale's own dtype, so the
                                    // sum is rounded before use. With bfloat16 the step above 1 is
                                    // 1/128, so a scale of 0.001 gives a factor of exactly 1.
                                    onePlusRow(b, b, width);
                                    cpu::roundRow(b, width, plan.stage);
                                    multiplyRow(y, a, b, width);
                                    // Without a shift the product is the result and its dtype
                                    // equals `middle`, so storing it already rounds it the right
                                    // way.
                                    if (sources.size() > 2) {
                                        cpu::roundRow(y, width, plan.middle);
                                        sources[2].load(r, width, c);
                                        addRow(y, y, c, width);
                                    }
                                    break;
                                case RowOp::gatedResidual:  // a = residual, b = gate, c = x
                                    sources[1].load(r, width, b);
                                    sources[2].load(r, width, c);
                                    // The gated product is rounded to its own promoted dtype
                                    // before the residual is added, since the residual may have a
                                    // wider one.
                                    multiplyRow(y, b, c, width);
                                    cpu::roundRow(y, width, plan.middle);
                                    addRow(y, a, y, width);
                                    break;
                                case RowOp::siluGate:
                                    // SiLU goes to y and is rounded to a's dtype there, because
                                    // the composed form finishes silu(a) as an array of that dtype
                                    // before multiplying by b.
                                    cpu::siluRow(a, width, y);
                                    cpu::roundRow(y, width, plan.stage);
                                    sources[1].load(r, width, b);
                                    multiplyRow(y, y, b, width);
                                    break;
                                case RowOp::rotary:
                                    // The table has size 1 along batch and heads, so rows that
                                    // differ only in those axes load the same cosines and sines.
                                    sources[1].load(r, width, b);
                                    rotateRow(y, a, b, width);
                                    break;
                            }
                            // Output rows are contiguous, so row r starts at r · outRowBytes and
                            // threads working on different rows write disjoint bytes.
                            cpu::storeRow(y, width, out.dtype(), dst + r * outRowBytes);
                        }
                    });
    }

    RowPlan plan_;
};

// Takes pointers because an initializer_list of arrays would hold copies of them.
bool allHandled(std::initializer_list<const mx::array*> arrays) {
    for (const auto* a : arrays)
        if (!cpu::handled(a->dtype())) return false;
    return true;
}

// Builds the node without computing anything. `shape` must be the broadcast shape of the inputs
// and `dtype` one the kernels can store, which the callers establish first.
mx::array rowKernel(const RowPlan& plan, mx::Shape shape, mx::Dtype dtype, std::vector<mx::array> inputs) {
    return mx::array(std::move(shape), dtype, std::make_shared<RowKernel>(mx::default_stream(mx::Device::cpu), plan),
                     std::move(inputs));
}

// Sums and sums of squares of one batch item's groups, over a slice of its positions.
class GroupNormKernel : public cpu::Kernel {
public:
    // Two-pass group normalisation over the last axis: pass 1 collects statistics over all
    // positions of a batch item, pass 2 applies them row by row. Weight, bias and SiLU are folded
    // into the second pass so each row is visited once there.
    GroupNormKernel(mx::Stream stream, int groups, float eps, bool silu)
        : Kernel(stream),
          groups_(groups),
          eps_(eps),
          silu_(silu) {}
    const char* name() const override { return "kit::nn::GroupNorm"; }
    // eps, the group count and the SiLU flag all change the values, so nodes that differ in one of
    // them must not be merged.
    bool is_equivalent(const mx::Primitive& other) const override {
        auto& o = static_cast<const GroupNormKernel&>(other);
        return groups_ == o.groups_ && eps_ == o.eps_ && silu_ == o.silu_;
    }
    void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
        // The second pass reads each row before it writes it: a donated input serves as the output.
        dispatchInPlace(inputs, outputs, 0, [groups = groups_, eps = eps_, silu = silu_](auto& in, auto& out) {
            run(in, out[0], groups, eps, silu);
        });
    }

private:
    // Slices have a fixed size rather than one per thread, so the order in which sums are added,
    // and with it the rounding, does not depend on the number of threads.
    static constexpr std::int64_t kPositionsPerSlice = 256;

    static void run(const std::vector<mx::array>& inputs, mx::array& out, int groups, float eps, bool silu) {
        const auto& shape = out.shape();
        const std::int64_t channels = shape.back(), batch = shape.front();
        // All axes between the first and the last count as positions: an output of [2, 8, 8, 32]
        // has 64 per batch item. Empty arrays take the composed form, so neither divisor is zero
        // here.
        const std::int64_t positions = std::int64_t(out.size()) / channels / batch;
        const std::int64_t perGroup = channels / groups;
        // Rounds up: 600 positions make 3 slices, of 256, 256 and 88.
        const std::int64_t slices = (positions + kPositionsPerSlice - 1) / kPositionsPerSlice;
        cpu::Rows x(inputs[0], shape);

        // Pass 1: per (batch, slice), each group's sum and sum of squares (double).
        std::vector<double> partial(std::size_t(batch * slices * groups * 2));
        const PerThread<float> rows{std::size_t(channels)};
        // One work item is one slice of one batch item, so threads can also share the work when
        // the batch is 1.
        parallelFor(batch * slices, 1, [&](std::int64_t begin, std::int64_t end) {
            float* row = rows.mine();
            for (auto item = begin; item < end; ++item) {
                // Undoes the numbering item = b · slices + slice: with 3 slices, item 5 is slice 2
                // of batch item 1.
                const std::int64_t b = item / slices, slice = item % slices;
                // Each item owns a separate run of groups · 2 doubles, a sum and a sum of squares
                // per group, so the threads need no lock.
                double* sums = partial.data() + item * groups * 2;
                const auto first = slice * kPositionsPerSlice, last = std::min(positions, first + kPositionsPerSlice);
                for (auto p = first; p < last; ++p) {
                    x.load(b * positions + p, channels, row);
                    // A group is a contiguous run of channels: 32 channels in 8 groups give group
                    // g the channels 4g to 4g + 3.
                    for (int g = 0; g < groups; ++g) {
                        const float* v = row + g * perGroup;
                        // Float sums cover only one group of one row; they are added up over
                        // positions in double, where long runs lose far less precision.
                        float s = 0, q = 0;
                        for (std::int64_t i = 0; i < perGroup; ++i) {
                            s += v[i];
                            q += v[i] * v[i];
                        }
                        sums[2 * g] += s;
                        sums[2 * g + 1] += q;
                    }
                }
            }
        });
        // Each (batch, group)'s mean and 1/sqrt(var + eps), spread over its channels.
        std::vector<float> mean(std::size_t(batch * channels)), inverse(std::size_t(batch * channels));
        // Number of values behind one group's statistics: its channels at every position of the
        // batch item.
        const double count = double(positions) * double(perGroup);
        for (std::int64_t b = 0; b < batch; ++b) {
            for (int g = 0; g < groups; ++g) {
                double s = 0, q = 0;
                // Merging runs on one thread after pass 1 has returned, and always in slice order.
                for (std::int64_t slice = 0; slice < slices; ++slice) {
                    s += partial[std::size_t(((b * slices + slice) * groups + g) * 2)];
                    q += partial[std::size_t(((b * slices + slice) * groups + g) * 2 + 1)];
                }
                // Variance as the mean square minus the squared mean: the values 1 and 3 give s =
                // 4, q = 10, so m = 2 and var = 5 − 4 = 1. For a nearly constant group rounding
                // can push the difference below zero, and the clamp keeps the root defined.
                double m = s / count, var = std::max(0.0, q / count - m * m);
                float r = float(1.0 / std::sqrt(var + double(eps)));
                // Repeating a group's two numbers for each of its channels lets normaliseRow run
                // straight across a row without looking up groups.
                for (std::int64_t i = 0; i < perGroup; ++i) {
                    mean[std::size_t(b * channels + g * perGroup + i)] = float(m);
                    inverse[std::size_t(b * channels + g * perGroup + i)] = r;
                }
            }
        }
        // Pass 2: normalise, weight and bias, SiLU, row by row.
        std::optional<cpu::Rows> weight, bias;
        // groupNorm() passes weight and bias together or not at all, so a second input implies a
        // third.
        if (inputs.size() > 1) {
            weight.emplace(inputs[1], mx::Shape{channels});
            bias.emplace(inputs[2], mx::Shape{channels});
        }
        auto* dst = out.data<char>();
        const auto outRowBytes = channels * out.itemsize();
        const PerThread<float> buffers{std::size_t(4 * channels)};
        // This pass may start only when all statistics are complete: with a donated input, storing
        // a row destroys the values pass 1 read.
        parallelFor(batch * positions, std::max<std::int64_t>(1, kRowGrainValues / channels),
                    [&](std::int64_t begin, std::int64_t end) {
                        float* row = buffers.mine();
                        float *w = row + channels, *bi = w + channels, *y = bi + channels;
                        // Both vectors are the same for every row, so they are loaded once per
                        // claimed range and stay in scratch.
                        if (weight) {
                            weight->load(0, channels, w);
                            bias->load(0, channels, bi);
                        }
                        for (auto r = begin; r < end; ++r) {
                            // Rows are numbered through the whole batch: with 64 positions, row 70
                            // belongs to batch item 1 and uses the second run of `mean` and
                            // `inverse`.
                            const std::int64_t b = r / positions;
                            x.load(r, channels, row);
                            normaliseRow(row, mean.data() + b * channels, inverse.data() + b * channels,
                                         channels);
                            if (weight) {
                                multiplyRow(row, row, w, channels);
                                addRow(row, row, bi, channels);
                            }
                            // The composed form casts to the output dtype before SiLU, so the row
                            // is rounded to it here as well; SiLU then sees the same kind of input
                            // in both.
                            if (silu) {
                                cpu::roundRow(row, channels, out.dtype());
                                cpu::siluRow(row, channels, y);
                                cpu::storeRow(y, channels, out.dtype(), dst + r * outRowBytes);
                            } else {
                                cpu::storeRow(row, channels, out.dtype(), dst + r * outRowBytes);
                            }
                        }
                    });
    }

    // Works in place, with a mean and an inverse deviation for each channel.
    KIT_NN_VECTOR static void normaliseRow(float* x, const float* mean, const float* inverse, std::int64_t n) {
        for (std::int64_t i = 0; i < n; ++i) x[i] = (x[i] - mean[i]) * inverse[i];
    }

    int groups_;
    float eps_;
    bool silu_;
};


// The stages between a block's products (fused.h): float32 arithmetic on each row,
// one rounding at the end.
enum class Stage { normModulate, normRotary, siluGate, normGatedResidual };

// Folds the norm's weight and the modulation into one factor, w · (1 + scale): weight 2 and scale
// 0.5 give 3. A null weight counts as 1.
KIT_NN_VECTOR void onePlusTimes(float* y, const float* weight, const float* scale, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) y[i] = (weight ? weight[i] : 1.0f) * (1.0f + scale[i]);
}

// Normalises, scales and shifts in one pass. y may be x itself, but must not partly overlap it, as
// the loop is vectorised on that promise. A null shift adds 0, so the same loop serves normRotary.
KIT_NN_VECTOR void scaledProduct(float* y, const float* x, float factor, const float* m, const float* shift,
                                 std::int64_t n) {
#pragma GCC ivdep  // in place too: each element is read before it is written
    for (std::int64_t i = 0; i < n; ++i) y[i] = x[i] * factor * m[i] + (shift ? shift[i] : 0.0f);
}

// y may be the residual row, which happens when a float32 residual's buffer is taken over as the
// output.
KIT_NN_VECTOR void gatedSum(float* y, const float* residual, const float* x, float factor, const float* gw,
                            std::int64_t n) {
#pragma GCC ivdep
    for (std::int64_t i = 0; i < n; ++i) y[i] = residual[i] + gw[i] * (x[i] * factor);
}

// Second half of siluGate, applied to the row that siluRow has just written.
KIT_NN_VECTOR void multiplyInPlace(float* y, const float* b, std::int64_t n) {
#pragma GCC ivdep
    for (std::int64_t i = 0; i < n; ++i) y[i] *= b[i];
}

// y[2j] = t[2j]·c − t[2j+1]·s, y[2j+1] = t[2j+1]·c + t[2j]·s with cs[2j] = cs[2j+1] = c
// and sn[2j] = −s, sn[2j+1] = s.
KIT_NN_VECTOR void rotatePairs(float* y, const float* t, const float* cs, const float* sn, std::int64_t n) {
    // y must not be t: y[j] is written before y[j + 1] reads t[j]. With t = (1, 0), c = 0 and s =
    // 1, cs is (0, 0) and sn is (−1, 1), giving (0, 1).
    for (std::int64_t j = 0; j + 1 < n; j += 2) {
        y[j] = t[j] * cs[j] + t[j + 1] * sn[j];
        y[j + 1] = t[j + 1] * cs[j + 1] + t[j] * sn[j + 1];
    }
}

struct StagePlan {
    Stage stage;
    float eps = 0;
    // Whether a weight or shift was given. The input count cannot tell, because the weight's slot
    // is filled even when there is none.
    bool weighted = false, shifted = false;
    bool operator==(const StagePlan&) const = default;
};

// Lazy node for a norm joined with the step that follows it, or for a SiLU gate. Intermediate
// values stay in float32, so results can differ slightly from chaining the separately rounded
// functions.
class FusedStage : public cpu::Kernel {
public:
    FusedStage(mx::Stream stream, StagePlan plan) : Kernel(stream), plan_(plan) {}
    const char* name() const override { return "kit::nn::FusedStage"; }
    bool is_equivalent(const mx::Primitive& other) const override {
        // The defaulted comparison covers all of StagePlan, so a field added there takes part
        // without a change here.
        return plan_ == static_cast<const FusedStage&>(other).plan_;
    }
    void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
        // Row-for-row stages may write over their first input when nothing else needs it.
        const int donor = plan_.stage == Stage::normRotary ? -1 : 0;
        // normRotary gets no donor because it also swaps the length and heads axes: a token's
        // results land in rows far from its own, over tokens that may still have to be read.
        dispatchInPlace(inputs, outputs, donor,
                        [plan = plan_](auto& in, auto& out) { FusedStage::run(plan, in, out[0]); });
    }

private:
    // Inputs: normModulate x, scale, [weight], [shift]; normRotary x [B, L, H·D],
    // cosSin [L, D], [weight]; siluGate a, b; normGatedResidual residual, gate, y, [weight].
    static void run(const StagePlan& plan, const std::vector<mx::array>& in, mx::array& out) {
        // The rotary stage has its own loop, since one input row becomes several output rows
        // there.
        if (plan.stage == Stage::normRotary)
            rotary(plan, in, out);
        else
            rows(plan, in, out);
    }

    static void rows(const StagePlan& plan, const std::vector<mx::array>& in, mx::array& out) {
        const auto& shape = out.shape();
        const std::int64_t width = shape.back(), count = width ? std::int64_t(out.size()) / width : 0;
        std::vector<cpu::Rows> sources;
        for (const auto& a : in) sources.emplace_back(a, shape);
        // Position of the weight among the inputs. siluGate has none, and the stage check further
        // down keeps the index from being used for it.
        const int weightIndex = plan.stage == Stage::normModulate ? 2 : 3;
        const int inputIndex = plan.stage == Stage::normGatedResidual ? 2 : 0;  // the row that is normed
        auto* dst = out.data<char>();
        const auto outRowBytes = width * std::int64_t(out.itemsize());
        // A float32 output is computed straight into its buffer; other dtypes go through the
        // scratch row y and one storeRow.
        const bool direct = out.dtype() == mx::float32;
        // Six rows per thread: a, b, c and weight for loaded inputs, y for the result, m for the
        // combined factor.
        const PerThread<float> buffers{std::size_t(6 * width)};
        parallelFor(count, std::max<std::int64_t>(1, kRowGrainValues / std::max<std::int64_t>(width, 1)),
                    [&](std::int64_t begin, std::int64_t end) {
                        float* a = buffers.mine();
                        float *b = a + width, *c = b + width, *y = c + width, *m = y + width, *weight = m + width;
                        // The weight is one-dimensional, so row 0 stands for all rows and is
                        // fetched once per claimed range. The pointer may lead into the array
                        // itself instead of scratch.
                        const float* w = plan.weighted && plan.stage != Stage::siluGate
                                             ? sources[weightIndex].floats(0, width, weight)
                                             : nullptr;
                        const char* factorRow = nullptr;  // the scale or gate row m was made from
                        for (auto r = begin; r < end; ++r) {
                            float* target = direct ? reinterpret_cast<float*>(dst + r * outRowBytes) : y;
                            const float* x = sources[inputIndex].floats(r, width, a);
                            switch (plan.stage) {
                                case Stage::normModulate: {
                                    // Broadcast rows share an address, so an unchanged pointer
                                    // means m is still valid. A scale of [2, 1, 64] under an input
                                    // of [2, 100, 64] gives rows 0 to 99 the same pointer, and m
                                    // is built once for those within a claimed range.
                                    if (sources[1].row(r) != factorRow) {
                                        factorRow = sources[1].row(r);
                                        onePlusTimes(m, w, sources[1].floats(r, width, b), width);
                                    }
                                    // The statistics are finished before anything is written,
                                    // which matters when target and x are the same row.
                                    const float inverse =
                                        1.0f / std::sqrt(sumOfSquares(x, width) / float(width) + plan.eps);
                                    // The index 3 holds even without a weight, because
                                    // normModulate() puts a vector of ones in slot 2.
                                    const float* shift = plan.shifted ? sources[3].floats(r, width, c) : nullptr;
                                    scaledProduct(target, x, inverse, m, shift, width);
                                    break;
                                }
                                case Stage::siluGate: {
                                    const float* g = sources[1].floats(r, width, b);
                                    cpu::siluRow(x, width, target);
                                    // The gate is applied after SiLU has filled the target, so no
                                    // extra scratch row is needed.
                                    multiplyInPlace(target, g, width);
                                    break;
                                }
                                case Stage::normGatedResidual: {
                                    // Same reuse as for normModulate, here for gate · weight: a
                                    // gate broadcast over positions is combined with the weight
                                    // once per run of equal rows.
                                    if (sources[1].row(r) != factorRow) {
                                        factorRow = sources[1].row(r);
                                        const float* gate = sources[1].floats(r, width, b);
                                        for (std::int64_t i = 0; i < width; ++i) m[i] = gate[i] * (w ? w[i] : 1.0f);
                                    }
                                    // The norm is taken over input 2; the residual is added as it
                                    // is.
                                    const float inverse =
                                        1.0f / std::sqrt(sumOfSquares(x, width) / float(width) + plan.eps);
                                    const float* residual = sources[0].floats(r, width, c);
                                    gatedSum(target, residual, x, inverse, m, width);
                                    break;
                                }
                                // run() sends this stage to rotary(), so the case only completes
                                // the switch.
                                case Stage::normRotary: break;
                            }
                            if (!direct) cpu::storeRow(target, width, out.dtype(), dst + r * outRowBytes);
                        }
                    });
    }

    // x [B, L, H·D] → out [B, H, L, D]: each token's heads normed and rotated.
    static void rotary(const StagePlan& plan, const std::vector<mx::array>& in, mx::array& out) {
        const std::int64_t batch = out.shape(0), heads = out.shape(1), length = out.shape(2), dims = out.shape(3);
        const std::int64_t width = heads * dims;
        // One row of x is a whole token with its heads side by side, and one row of cosSin belongs
        // to a position, shared by the batch.
        cpu::Rows x(in[0], mx::Shape{int(batch), int(length), int(width)});
        cpu::Rows cosSin(in[1], mx::Shape{int(length), int(dims)});
        std::optional<cpu::Rows> weightRows;
        if (plan.weighted) weightRows.emplace(in[2], mx::Shape{int(dims)});
        auto* dst = out.data<char>();
        const std::int64_t outRowBytes = dims * std::int64_t(out.itemsize());
        const bool direct = out.dtype() == mx::float32;
        // One token of `width` values, then six rows of `dims`: table, cs, sn, weight, t and y.
        const PerThread<float> buffers{std::size_t(width + 6 * dims)};
        parallelFor(batch * length, std::max<std::int64_t>(1, kRowGrainValues / std::max<std::int64_t>(width, 1)),
                    [&](std::int64_t begin, std::int64_t end) {
                        float* row = buffers.mine();
                        float *table = row + width, *cs = table + dims, *sn = cs + dims, *weight = sn + dims,
                              *t = weight + dims, *y = t + dims;
                        const float* w = weightRows ? weightRows->floats(0, dims, weight) : nullptr;
                        for (auto r = begin; r < end; ++r) {
                            // Rows count tokens through the batch: with length 10, token 23 is
                            // position 3 of batch item 2.
                            const std::int64_t b = r / length, l = r % length;
                            const float* token = x.floats(r, width, row);
                            const float* angles = cosSin.floats(l, dims, table);
                            // Spreads each (cos, sin) pair into (c, c) and (−s, s), the layout
                            // rotatePairs multiplies without shuffling signs. It is done once per
                            // token and reused for all its heads.
                            for (std::int64_t j = 0; j + 1 < dims; j += 2) {
                                cs[j] = cs[j + 1] = angles[j];
                                sn[j] = -angles[j + 1];
                                sn[j + 1] = angles[j + 1];
                            }
                            for (std::int64_t h = 0; h < heads; ++h) {
                                const float* head = token + h * dims;
                                // Each head is normalised by its own mean square over `dims`
                                // values, not by that of the whole token.
                                const float inverse =
                                    1.0f / std::sqrt(sumOfSquares(head, dims) / float(dims) + plan.eps);
                                if (w)
                                    scaledProduct(t, head, inverse, w, nullptr, dims);
                                else
                                    scaleRow(t, head, inverse, dims);
                                // Heads come before positions in the output. With 4 heads and
                                // length 10, batch item 1, head 2, position 3 is row (1 · 4 + 2) ·
                                // 10 + 3 = 63.
                                char* target = dst + ((b * heads + h) * length + l) * outRowBytes;
                                float* rotated = direct ? reinterpret_cast<float*>(target) : y;
                                // Reads from the separate row t, since rotatePairs cannot work in
                                // place.
                                rotatePairs(rotated, t, cs, sn, dims);
                                if (!direct) cpu::storeRow(rotated, dims, out.dtype(), target);
                            }
                        }
                    });
    }

    StagePlan plan_;
};

// Builds the lazy node; the inputs must already be in the order FusedStage expects for the stage,
// with `weighted` and `shifted` saying which optional ones count.
mx::array fusedStage(Stage stage, float eps, bool weighted, bool shifted, mx::Shape shape, mx::Dtype outType,
                     std::vector<mx::array> inputs) {
    return mx::array(std::move(shape), outType,
                     std::make_shared<FusedStage>(mx::default_stream(mx::Device::cpu),
                                                  StagePlan{stage, eps, weighted, shifted}),
                     std::move(inputs));
}

// Skips the cast when it would change nothing, so no needless node enters the graph.
mx::array f32(const mx::array& a) { return a.dtype() == mx::float32 ? a : mx::astype(a, mx::float32); }

}  // namespace

namespace composed {

mx::array rmsNorm(const mx::array& x, const std::optional<mx::array>& weight, float eps) {
    return mx::fast::rms_norm(x, weight, eps);
}

mx::array modulate(const mx::array& x, const mx::array& scale, const std::optional<mx::array>& shift) {
    // The constant 1 takes the scale's dtype, so the addition does not widen a half-precision
    // scale. RowPlan's `stage` for modulate mirrors this.
    auto y = mx::multiply(x, mx::add(mx::array(1.0f, scale.dtype()), scale));
    return shift ? mx::add(y, *shift) : y;
}

mx::array gatedResidual(const mx::array& residual, const mx::array& gate, const mx::array& x) {
    return mx::add(residual, mx::multiply(gate, x));
}

mx::array siluGate(const mx::array& a, const mx::array& b) { return mx::multiply(silu(a), b); }

// Multiplies each pair (a, b), read as a + ib, by cos + i·sin. The singleton batch and head axes
// let one table of angles serve them all.
mx::array rotaryInterleaved(const mx::array& x, const mx::array& freqs) {
    auto shape = x.shape();
    const int length = freqs.shape(0), half = freqs.shape(1);
    auto cos = mx::reshape(mx::take(freqs, 0, -1), {1, length, 1, half});  // [1, L, 1, D/2]
    auto sin = mx::reshape(mx::take(freqs, 1, -1), {1, length, 1, half});
    auto pairs = mx::reshape(x, {shape[0], shape[1], shape[2], shape[3] / 2, 2});  // [B, L, H, D/2, 2]
    auto a = mx::take(pairs, 0, -1), b = mx::take(pairs, 1, -1);
    auto real = mx::subtract(mx::multiply(a, cos), mx::multiply(b, sin));
    auto imaginary = mx::add(mx::multiply(a, sin), mx::multiply(b, cos));
    // Stacking on a new last axis puts the two parts next to each other again, so the reshape
    // restores the interleaved order.
    return mx::reshape(mx::stack({real, imaginary}, -1), shape);
}

// Same result as GroupNormKernel up to rounding. `bias` is dereferenced whenever `weight` is set,
// so both must come together.
mx::array groupNorm(const mx::array& x, int groups, const std::optional<mx::array>& weight,
                    const std::optional<mx::array>& bias, float eps, bool thenSilu) {
    auto shape = x.shape();
    int batch = shape.front(), channels = shape.back();
    // [B, positions, G, C/G]: the statistics run over positions and the group's channels.
    auto h = mx::reshape(mx::astype(x, mx::float32), {batch, -1, groups, channels / groups});
    // Reducing axes 1 and 3 with kept dimensions leaves [B, 1, G, 1], which broadcasts back over
    // positions and channels. The variance divides by the full count, as the kernel does.
    auto mean = mx::mean(h, std::vector<int>{1, 3}, true);
    auto var = mx::var(h, std::vector<int>{1, 3}, true);
    h = mx::multiply(mx::subtract(h, mean), mx::rsqrt(mx::add(var, mx::array(eps))));
    auto y = mx::reshape(h, shape);
    if (weight) y = mx::add(mx::multiply(y, *weight), *bias);
    // The cast comes before SiLU, so the activation works in the input's dtype; the kernel rounds
    // at the same point.
    y = mx::astype(y, x.dtype());
    return thenSilu ? silu(y) : y;
}


// Every operand is raised to float32 first and the one cast comes last, matching FusedStage's
// single rounding.
mx::array normModulate(const mx::array& x, const std::optional<mx::array>& weight, float eps, const mx::array& scale,
                       const std::optional<mx::array>& shift, mx::Dtype outType) {
    auto w = weight ? std::optional(f32(*weight)) : std::nullopt;
    auto s = shift ? std::optional(f32(*shift)) : std::nullopt;
    return mx::astype(modulate(mx::fast::rms_norm(f32(x), w, eps), f32(scale), s), outType);
}

mx::array normRotary(const mx::array& x, const std::optional<mx::array>& weight, float eps, const mx::array& freqs,
                     mx::Dtype outType) {
    auto w = weight ? std::optional(f32(*weight)) : std::nullopt;
    auto y = rotaryInterleaved(mx::fast::rms_norm(f32(x), w, eps), f32(freqs));
    // Swaps length and heads, [B, L, H, D] to [B, H, L, D], the layout the fused kernel writes
    // directly.
    return mx::astype(mx::transpose(y, {0, 2, 1, 3}), outType);
}

mx::array siluGate(const mx::array& a, const mx::array& b, mx::Dtype outType) {
    return mx::astype(siluGate(f32(a), f32(b)), outType);
}

mx::array normGatedResidual(const mx::array& residual, const mx::array& gate, const mx::array& y,
                            const std::optional<mx::array>& weight, float eps) {
    auto w = weight ? std::optional(f32(*weight)) : std::nullopt;
    auto sum = gatedResidual(f32(residual), f32(gate), mx::fast::rms_norm(f32(y), w, eps));
    // The sum goes back to the residual's dtype, whatever the gate and the input have.
    return mx::astype(sum, residual.dtype());
}

}  // namespace composed

mx::array rmsNorm(const mx::array& x, const std::optional<mx::array>& weight, float eps) {
    if (x.ndim() == 0) throw std::invalid_argument("rmsNorm: input must have at least one axis");
    // The weight must have exactly the input's last dimension; a length-1 weight is refused, not
    // broadcast.
    if (weight && (weight->ndim() != 1 || weight->shape(0) != x.shape(-1)))
        throw std::invalid_argument("rmsNorm: weight " + shapeText(weight->shape()) + " does not match input " +
                                    shapeText(x.shape()));
    // Besides other devices and dtypes, empty inputs go to the composed form, so the kernel sees
    // at least one value.
    if (!onCpu() || !cpu::handled(x.dtype()) || (weight && !cpu::handled(weight->dtype())) || x.size() == 0)
        return composed::rmsNorm(x, weight, eps);
    // Also serves as the rounding dtype of x·r before the weight: a bfloat16 input with a float32
    // weight is not rounded to bfloat16 in between.
    auto outType = weight ? mx::promote_types(x.dtype(), weight->dtype()) : x.dtype();
    std::vector<mx::array> inputs{x};
    if (weight) inputs.push_back(*weight);
    return rowKernel({RowOp::rmsNorm, eps, outType}, x.shape(), outType, std::move(inputs));
}

mx::array modulate(const mx::array& x, const mx::array& scale, const std::optional<mx::array>& shift) {
    if (!onCpu() || !allHandled({&x, &scale}) || (shift && !cpu::handled(shift->dtype())))
        return composed::modulate(x, scale, shift);
    auto shape = mx::broadcast_shapes(x.shape(), scale.shape());
    // Dtype of x·(1 + scale) before the shift. A bfloat16 x and scale with a float32 shift round
    // the product to bfloat16 and the final sum to float32.
    auto middle = mx::promote_types(x.dtype(), scale.dtype());
    auto outType = middle;
    std::vector<mx::array> inputs{x, scale};
    if (shift) {
        shape = mx::broadcast_shapes(shape, shift->shape());
        outType = mx::promote_types(middle, shift->dtype());
        inputs.push_back(*shift);
    }
    // A scalar result has no last axis to treat as a row, and a zero-width one has nothing to
    // compute.
    if (shape.empty() || mx::Shape(shape).back() == 0) return composed::modulate(x, scale, shift);
    return rowKernel({RowOp::modulate, 0, scale.dtype(), middle}, shape, outType, std::move(inputs));
}

mx::array gatedResidual(const mx::array& residual, const mx::array& gate, const mx::array& x) {
    if (!onCpu() || !allHandled({&residual, &gate, &x})) return composed::gatedResidual(residual, gate, x);
    auto shape = mx::broadcast_shapes(mx::broadcast_shapes(residual.shape(), gate.shape()), x.shape());
    if (shape.empty() || shape.back() == 0) return composed::gatedResidual(residual, gate, x);
    // The gated product takes this dtype before the residual joins in and possibly widens it.
    auto middle = mx::promote_types(gate.dtype(), x.dtype());
    return rowKernel({RowOp::gatedResidual, 0, middle, middle}, shape, mx::promote_types(residual.dtype(), middle),
                     {residual, gate, x});
}

mx::array siluGate(const mx::array& a, const mx::array& b) {
    if (!onCpu() || !allHandled({&a, &b})) return composed::siluGate(a, b);
    auto shape = mx::broadcast_shapes(a.shape(), b.shape());
    if (shape.empty() || shape.back() == 0) return composed::siluGate(a, b);
    // SiLU is rounded to a's dtype, while the product with b is stored in the promoted one.
    return rowKernel({RowOp::siluGate, 0, a.dtype()}, shape, mx::promote_types(a.dtype(), b.dtype()), {a, b});
}

mx::array rotaryInterleaved(const mx::array& x, const mx::array& freqs) {
    // Checked on every device, so a mismatch fails here with both shapes instead of inside a
    // reshape. The even D is what lets the pair loops cover a whole row.
    if (x.ndim() != 4 || x.shape(3) % 2 != 0 || freqs.ndim() != 3 || freqs.shape(2) != 2 ||
        freqs.shape(0) != x.shape(1) || freqs.shape(1) * 2 != x.shape(3))
        throw std::invalid_argument("rotaryInterleaved: x " + shapeText(x.shape()) + " and freqs " +
                                    shapeText(freqs.shape()) + " must be [B, L, heads, D] and [L, D/2, 2]");
    if (!onCpu() || !allHandled({&x, &freqs}) || x.size() == 0) return composed::rotaryInterleaved(x, freqs);
    // (cos, sin) pairs line up with the interleaved pairs of a head's features.
    auto cosSin = mx::reshape(freqs, {1, x.shape(1), 1, x.shape(3)});
    // For D = 4 a position's table row reads c0, s0, c1, s1, aligned with features 0 to 3.
    return rowKernel({RowOp::rotary}, x.shape(), mx::promote_types(x.dtype(), freqs.dtype()), {x, cosSin});
}

mx::array groupNorm(const mx::array& x, int groups, const std::optional<mx::array>& weight,
                    const std::optional<mx::array>& bias, float eps, bool thenSilu) {
    if (x.ndim() < 2 || groups <= 0 || x.shape(-1) % groups != 0)
        throw std::invalid_argument("groupNorm: input " + shapeText(x.shape()) + " does not split into " +
                                    std::to_string(groups) + " groups");
    // Both the kernel and the composed form assume that one of them implies the other.
    if (weight.has_value() != bias.has_value()) throw std::invalid_argument("groupNorm: weight and bias go together");
    if (!onCpu() || !cpu::handled(x.dtype()) || (weight && !allHandled({&*weight, &*bias})) || x.size() == 0)
        return composed::groupNorm(x, groups, weight, bias, eps, thenSilu);
    std::vector<mx::array> inputs{x};
    // Weight then bias, as inputs 1 and 2 of the kernel.
    if (weight) inputs.insert(inputs.end(), {*weight, *bias});
    // The output keeps the input's dtype even when the weight has a wider one.
    return mx::array(x.shape(), x.dtype(),
                     std::make_shared<GroupNormKernel>(mx::default_stream(mx::Device::cpu), groups, eps, thenSilu),
                     std::move(inputs));
}

}  // namespace kit::nn

namespace kit::nn {

namespace {

void checkNormWeight(const char* what, const std::optional<mx::array>& weight, int width) {
    if (weight && (weight->ndim() != 1 || weight->shape(0) != width))
        throw std::invalid_argument(std::string(what) + ": weight " + shapeText(weight->shape()) +
                                    " does not match a width of " + std::to_string(width));
}

// An absent optional counts as handled, so callers can list optional inputs without testing them
// first.
bool handledAll(std::initializer_list<const std::optional<mx::array>*> arrays) {
    for (const auto* a : arrays)
        if (*a && !cpu::handled((*a)->dtype())) return false;
    return true;
}

}  // namespace

// On the CPU the argument's dtype is ignored and the answer depends only on whether products run
// in bfloat16; elsewhere the dtype passes through unchanged.
mx::Dtype workingType(mx::Dtype dtype) {
    if (!onCpu()) return dtype;
    return bfloat16Products() ? mx::bfloat16 : mx::float32;
}

mx::array normModulate(const mx::array& x, const std::optional<mx::array>& weight, float eps, const mx::array& scale,
                       const std::optional<mx::array>& shift, mx::Dtype outType) {
    if (x.ndim() == 0) throw std::invalid_argument("normModulate: input must have at least one axis");
    checkNormWeight("normModulate", weight, x.shape(-1));
    auto shape = mx::broadcast_shapes(x.shape(), scale.shape());
    if (shift) shape = mx::broadcast_shapes(shape, shift->shape());
    // Scale and shift may be broadcast to the input but may not enlarge it, since the node is
    // given exactly x's shape.
    if (shape != x.shape())
        throw std::invalid_argument("normModulate: scale and shift must broadcast to the input " +
                                    shapeText(x.shape()));
    if (!onCpu() || !cpu::handled(outType) || !allHandled({&x, &scale}) || !handledAll({&weight, &shift}) ||
        x.size() == 0)
        return composed::normModulate(x, weight, eps, scale, shift, outType);
    // The ones hold slot 2 so that the shift stays at index 3. `weighted` is false then, and their
    // values are not read.
    std::vector<mx::array> inputs{x, scale, weight ? *weight : mx::ones({x.shape(-1)}, mx::float32)};
    if (shift) inputs.push_back(*shift);
    return fusedStage(Stage::normModulate, eps, weight.has_value(), shift.has_value(), x.shape(), outType,
                      std::move(inputs));
}

mx::array normRotary(const mx::array& x, const std::optional<mx::array>& weight, float eps, const mx::array& freqs,
                     mx::Dtype outType) {
    if (x.ndim() != 4 || x.shape(3) % 2 != 0 || freqs.ndim() != 3 || freqs.shape(2) != 2 ||
        freqs.shape(0) != x.shape(1) || freqs.shape(1) * 2 != x.shape(3))
        throw std::invalid_argument("normRotary: x " + shapeText(x.shape()) + " and freqs " +
                                    shapeText(freqs.shape()) + " must be [B, L, heads, D] and [L, D/2, 2]");
    // The weight covers one head's D features, not the full H·D token.
    checkNormWeight("normRotary", weight, x.shape(3));
    if (!onCpu() || !cpu::handled(outType) || !allHandled({&x, &freqs}) || !handledAll({&weight}) || x.size() == 0)
        return composed::normRotary(x, weight, eps, freqs, outType);
    const int batch = x.shape(0), length = x.shape(1), heads = x.shape(2), dims = x.shape(3);
    // Joins the heads into one row per token and flattens the (cos, sin) pairs to [L, D], the two
    // row layouts rotary() reads.
    std::vector<mx::array> inputs{mx::reshape(x, {batch, length, heads * dims}), mx::reshape(freqs, {length, dims})};
    if (weight) inputs.push_back(*weight);
    return fusedStage(Stage::normRotary, eps, weight.has_value(), false, {batch, heads, length, dims}, outType,
                      std::move(inputs));
}

mx::array siluGate(const mx::array& a, const mx::array& b, mx::Dtype outType) {
    auto shape = mx::broadcast_shapes(a.shape(), b.shape());
    // Testing both sizes also catches a zero in an axis other than the last, which the check on
    // the width would miss.
    if (!onCpu() || !cpu::handled(outType) || !allHandled({&a, &b}) || shape.empty() || shape.back() == 0 ||
        a.size() == 0 || b.size() == 0)
        return composed::siluGate(a, b, outType);
    return fusedStage(Stage::siluGate, 0, false, false, shape, outType, {a, b});
}

mx::array normGatedResidual(const mx::array& residual, const mx::array& gate, const mx::array& y,
                            const std::optional<mx::array>& weight, float eps) {
    if (y.ndim() == 0) throw std::invalid_argument("normGatedResidual: input must have at least one axis");
    checkNormWeight("normGatedResidual", weight, y.shape(-1));
    auto shape = mx::broadcast_shapes(mx::broadcast_shapes(residual.shape(), gate.shape()), y.shape());
    // Comparing the broadcast shape with both leaves the gate as the one operand that may be
    // smaller.
    if (shape != residual.shape() || shape != y.shape())
        throw std::invalid_argument("normGatedResidual: residual " + shapeText(residual.shape()) + " and input " +
                                    shapeText(y.shape()) + " must match, the gate broadcast to them");
    if (!onCpu() || !allHandled({&residual, &gate, &y}) || !handledAll({&weight}) || y.size() == 0)
        return composed::normGatedResidual(residual, gate, y, weight, eps);
    // The weight sits last here, at index 3, unlike in normModulate, where it comes before the
    // shift.
    std::vector<mx::array> inputs{residual, gate, y, weight ? *weight : mx::ones({y.shape(-1)}, mx::float32)};
    // The output has the residual's shape and dtype, which are conditions for taking over its
    // buffer when nothing else holds it.
    return fusedStage(Stage::normGatedResidual, eps, weight.has_value(), false, residual.shape(), residual.dtype(),
                      std::move(inputs));
}

}  // namespace kit::nn
