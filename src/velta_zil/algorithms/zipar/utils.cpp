// JanusZipARGenerator: ZipAR parallel decoding of the image tokens of a Janus
// model (transformers' JanusForConditionalGeneration, or any model with its
// image-generation interface). `enable` replaces the model's `generate` with a
// wrapper: `generation_mode="image"` decodes here, every other call goes to the
// `generate` it found.
//
// The image is a grid of R rows and C columns (num_image_tokens = R * C, square).
// Row r may decode column c once row r-1 holds its first min(c + window, C)
// tokens; with w = min(window, C), token (r, c) is decoded in pass r*w + c, so
// (R-1)*w + C language-model passes make the grid, and window >= C is the
// model's own raster order. Every pass decodes the next token of each row that
// may go on.
//
// Classifier-free guidance runs over the doubled batch the model's own image
// generation builds: the prompts (after num_return_sequences) first, then their
// unconditional copies, whose tokens other than BOS and BOI become padding.
// Pass 0 feeds the prompt and decodes token (0, 0) from its last slot. Later
// passes keep the KV cache (a DynamicCache) and feed only new tokens: every
// token decoded in the previous pass, at its raster position L + r*C + c (L the
// padded prompt length, as the model's own generation counts). Token (r, c),
// c > 0, is predicted from the output at (r, c-1). The first token of a row
// r > 0 is predicted from the slot just before it, position L + r*C - 1: when
// w = C that slot holds (r-1, C-1) itself; otherwise (r-1, C-1) is not decoded
// yet, and a placeholder fills the slot: the embedding of (r-1, w-1), the newest
// token of the row above, fed in the same pass.
//
// Positions go to the language model as explicit `position_ids`, and the mask
// as a 4-D additive `attention_mask` (0 or the dtype's minimum, over the cache
// and the new tokens) that the language model takes as it is: a new token sees
// the prompt's non-padding tokens, every token fed in an earlier pass and
// itself, not the other tokens of its pass. Placeholders stay in the cache, hidden
// from every later token.
#include "zilkit.hpp"

#include <map>
#include <vector>

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

using Ints = std::vector<long long>;

// What the decoding reads from the model, as dotted attribute paths.
const char* const kInterface[] = {
    "generate",
    "generation_config",
    "get_input_embeddings",
    "prepare_embeddings_for_image_generation",
    "model.language_model",
    "model.generation_head",
    "model.vision_model.config.num_image_tokens",
    "_prepare_generation_config",
    "_validate_model_kwargs",
    "_prepare_model_inputs",
    "_prepare_special_tokens",
    "_get_logits_processor",
    "_expand_inputs_for_generation",
};

// ---------------------------------------------------------------- schedule

// One pass after the prompt's: the slots it feeds and the tokens it decodes.
struct Pass {
    Ints source;                // raster index of the token each slot carries
    Ints position;              // position of each slot
    std::vector<bool> hidden;   // placeholders, which no later token sees
    Ints query;                 // slot whose output predicts each target
    Ints target;                // raster index decoded from each query
};

std::vector<Pass> plan_passes(long long rows, long long cols, long long w, long long prompt_len) {
    long long total = (rows - 1) * w + cols;
    std::vector<Pass> passes;
    for (long long t = 1; t < total; ++t) {
        Pass p;
        std::map<long long, long long> slot_of;     // raster index -> slot
        std::map<long long, long long> placeholder_of; // row -> slot
        for (long long r = 0; r < rows; ++r) {
            long long c = t - 1 - r * w;
            if (c < 0 || c >= cols) continue;
            long long i = r * cols + c;
            slot_of[i] = (long long)p.source.size();
            p.source.push_back(i);
            p.position.push_back(prompt_len + i);
            p.hidden.push_back(false);
        }
        if (w < cols) {
            for (long long r = 1; r < rows; ++r) {
                if (r * w != t) continue;
                placeholder_of[r] = (long long)p.source.size();
                p.source.push_back((r - 1) * cols + w - 1);
                p.position.push_back(prompt_len + r * cols - 1);
                p.hidden.push_back(true);
            }
        }
        for (long long r = 0; r < rows; ++r) {
            long long c = t - r * w;
            if (c < 0 || c >= cols) continue;
            long long before = r * cols + c - 1;
            p.query.push_back(c > 0 || w == cols ? slot_of.at(before) : placeholder_of.at(r));
            p.target.push_back(r * cols + c);
        }
        passes.push_back(std::move(p));
    }
    return passes;
}

// ---------------------------------------------------------------- torch helpers

object long_tensor(handle torch, const Ints& values, handle device) {
    nb::list items;
    for (long long v : values) items.append(nb::int_(v));
    return get_attr(torch, "tensor")(items, "dtype"_a = get_attr(torch, "long"), "device"_a = device);
}

// The additive form of a boolean visibility tensor: 0 where visible, else `minimum`.
object additive(handle torch, handle visible, handle dtype, handle minimum) {
    object zeros = get_attr(torch, "zeros")(get_attr(visible, "shape"), "dtype"_a = dtype,
                                            "device"_a = get_attr(visible, "device"));
    return get_attr(zeros, "masked_fill_")(get_attr(visible, "logical_not")(), minimum);
}

long long size_of(handle tensor, int dim) { return to_ll(get_attr(tensor, "size")(dim)); }

long long isqrt(long long n) {
    long long r = 0;
    while ((r + 1) * (r + 1) <= n) ++r;
    return r;
}

// self.window_size, checked where it is used: attributes may change after construction.
long long window_of(handle self) {
    object window = as_int(get_attr(self, KIT_ID("window_size")), "window_size");
    if (to_ll(window) < 1) raise(PyExc_ValueError, cat("window_size must be at least 1, got ", window, "."));
    return to_ll(window);
}

// The entries of kInterface the model lacks.
std::vector<std::string> missing_interface(handle model) {
    std::vector<std::string> missing;
    object absent = nb::steal(PyObject_CallNoArgs((PyObject*)&PyBaseObject_Type));
    for (const char* path : kInterface) {
        object current = nb::borrow(model);
        std::string rest = path;
        while (!current.is(absent)) {
            size_t dot = rest.find('.');
            std::string name = rest.substr(0, dot);
            current = get_attr(current, name.c_str(), absent);
            if (dot == std::string::npos) break;
            rest = rest.substr(dot + 1);
        }
        if (current.is(absent)) missing.push_back(path);
    }
    return missing;
}

// ---------------------------------------------------------------- JanusZipARGenerator

object init(Call& c) {
    handle self = c.self();
    set_attr(self, KIT_ID("model"), c["model"]);
    set_attr(self, KIT_ID("window_size"), c["window_size"]);
    set_attr(self, KIT_ID("enabled"), nb::bool_(false));
    set_attr(self, KIT_ID("model_generate"), nb::none());
    return nb::none();
}

// The `generate` installed on the model: image generation decodes in parallel,
// anything else is the model's own call, unchanged.
object parallel_generate(Call& c) {
    object helper = c.g(KIT_ID("helper"));
    object model_generate = c.g(KIT_ID("model_generate"));
    nb::tuple args = c.varargs();
    nb::dict kwargs = c.varkw();
    handle mode = kwarg(kwargs, KIT_ID("generation_mode"));
    // The model's own rule: "text" (the default) generates text, any other mode an image.
    if (!mode.is_valid() || compare(mode, nb::str("text"), Py_EQ)) return call_obj(model_generate, args, kwargs);
    nb::dict rest = nb::borrow<nb::dict>(steal(PyDict_Copy(kwargs.ptr())));
    PyDict_DelItem(rest.ptr(), KIT_ID("generation_mode").ptr());
    object no_grad = get_attr(c.g(KIT_ID("torch")), KIT_ID("no_grad"))();
    return with(no_grad, [&](handle) { return call_obj(get_attr(helper, KIT_ID("generate_image")), args, rest); });
}

object enable(Call& c) {
    handle self = c.self();
    if (truthy(get_attr(self, KIT_ID("enabled")))) return nb::none();
    window_of(self);
    object model = get_attr(self, KIT_ID("model"));
    std::vector<std::string> missing = missing_interface(model);
    if (!missing.empty()) {
        std::string names;
        for (const std::string& m : missing) names += (names.empty() ? "" : ", ") + m;
        raise(PyExc_TypeError, cat("JanusZipARGenerator cannot decode ", class_name(model),
                                   " in parallel: it lacks Janus's image-generation interface (missing: ", names,
                                   ")."));
    }
    object model_generate = get_attr(model, KIT_ID("generate"));
    // A model enabled by an earlier generator: wrap what that one wrapped, not its wrapper.
    object earlier = get_attr(model_generate, KIT_ID("zipar_model_generate"), nb::none());
    if (!is_none(earlier)) model_generate = earlier;

    // A closure of the module's template: a deep copy of the model gets one
    // of its own, pointing into the copy.
    nb::dict globals;
    globals["helper"] = self;
    globals["model_generate"] = model_generate;
    object fn = closure(c.g(KIT_ID("_parallel_generate")), globals);
    object wrapper = c.g(KIT_ID("wraps"))(model_generate)(fn);
    set_attr(wrapper, KIT_ID("zipar_model_generate"), model_generate);
    set_attr(self, KIT_ID("model_generate"), model_generate);
    set_attr(model, KIT_ID("generate"), wrapper);
    set_attr(self, KIT_ID("enabled"), nb::bool_(true));
    return nb::none();
}

// What one pass's scores turn into: the tokens, and the processed scores.
struct Picked {
    object tokens;     // (batch, q)
    object processed;  // (batch, q, vocab)
};

object generate_image(Call& c) {
    handle self = c.self();
    object torch = c.g(KIT_ID("torch"));
    object model = get_attr(self, KIT_ID("model"));
    long long window = window_of(self);
    object generator = nb::borrow(c["generator"]);
    object inputs = nb::borrow(c["inputs"]);
    object attention_mask = nb::borrow(c["attention_mask"]);
    object logits_processor = nb::borrow(c["logits_processor"]);

    // The model's own preparation, step for step, so that the same arguments
    // mean the same thing.
    nb::dict kwargs = nb::borrow<nb::dict>(steal(PyDict_Copy(c.varkw().ptr())));
    object config_arg = kwargs.attr("pop")("generation_config", nb::none());
    auto configured =
        unpack_pair(call_obj(get_attr(model, "_prepare_generation_config"), nb::make_tuple(config_arg), kwargs));
    object generation_config = configured.first;
    object model_kwargs = configured.second;
    object modes = import_from("transformers.generation", "GenerationMode");
    object mode = get_attr(generation_config, "get_generation_mode")();
    if (!compare(mode, get_attr(modes, "SAMPLE"), Py_EQ) && !compare(mode, get_attr(modes, "GREEDY_SEARCH"), Py_EQ))
        raise(PyExc_ValueError,
              "Got incompatible mode for Image Generation, should be one of greedy or sampling. "
              "Ensure that beam search is de-activated by setting `num_beams=1`.");
    get_attr(generation_config, "validate")();
    get_attr(model, "_validate_model_kwargs")(get_attr(model_kwargs, "copy")());
    if (!is_none(get_attr(model_kwargs, "get")("cache")))
        raise(PyExc_ValueError, "JanusZipARGenerator builds its own cache for parallel decoding: pass no `cache`.");
    if (is_none(logits_processor)) logits_processor = import_from("transformers", "LogitsProcessorList")();
    model_kwargs["use_cache"] = nb::bool_(true);
    if (is_none(get_attr(generation_config, "guidance_scale"))) {
        object logger = get_attr(import("logging"), "getLogger")(get_attr(model, "__module__"));
        get_attr(logger, "warning")(
            "`guidance_scale` is required for CFG but not provided. Setting to default value of 5.");
        set_attr(generation_config, "guidance_scale", nb::int_(5));
    }
    model_kwargs["guidance_scale"] = get_attr(generation_config, "guidance_scale");

    nb::tuple prepared = nb::borrow<nb::tuple>(
        get_attr(model, "_prepare_model_inputs")(inputs, get_attr(generation_config, "bos_token_id"), model_kwargs));
    object input_ids = prepared[0];
    model_kwargs = prepared[2];
    object device = get_attr(input_ids, "device");
    if (length(get_attr(input_ids, "shape")) != 2)
        raise(PyExc_ValueError,
              cat("Expected input ids of shape (batch_size, seq_len), but got ", get_attr(input_ids, "shape"),
                  "Passing `inputs embeds` is not supported currently."));
    get_attr(model, "_prepare_special_tokens")(generation_config, nb::bool_(!is_none(attention_mask)),
                                               "device"_a = device);
    object scale = get_attr(generation_config, "guidance_scale");
    bool guided = truthy(scale) && compare(scale, nb::int_(1), Py_GT);
    if (guided) {
        get_attr(logits_processor, "append")(
            import_from("transformers.generation", "ClassifierFreeGuidanceLogitsProcessor")(scale));
        set_attr(generation_config, "guidance_scale", nb::none());
    }
    logits_processor = get_attr(model, "_get_logits_processor")(
        "generation_config"_a = generation_config, "input_ids_seq_length"_a = get_attr(input_ids, "shape")[1],
        "encoder_input_ids"_a = input_ids, "prefix_allowed_tokens_fn"_a = nb::none(),
        "logits_processor"_a = logits_processor, "device"_a = device);
    nb::dict expand_kw = nb::borrow<nb::dict>(steal(PyDict_Copy(model_kwargs.ptr())));
    expand_kw["input_ids"] = input_ids;
    expand_kw["attention_mask"] = attention_mask;
    expand_kw["expand_size"] = get_attr(generation_config, "num_return_sequences");
    auto expanded = unpack_pair(call_obj(get_attr(model, "_expand_inputs_for_generation"), nb::tuple(), expand_kw));
    input_ids = expanded.first;
    object expanded_kwargs = expanded.second;

    long long batch = size_of(input_ids, 0);
    long long prompt_len = size_of(input_ids, 1);
    object inner = get_attr(model, "model");
    long long n = to_ll(get_attr(get_attr(get_attr(inner, "vision_model"), "config"), "num_image_tokens"));
    long long cols = isqrt(n);
    if (n < 1 || cols * cols != n)
        raise(PyExc_ValueError,
              cat("Parallel decoding needs a square grid of image tokens, got num_image_tokens=", n, "."));
    long long rows = cols;
    long long w = window < cols ? window : cols;

    // The doubled batch, laid out as the model's own image generation lays it out.
    object input_tokens = get_attr(input_ids, "repeat")(2, 1);
    object prompt_mask = get_attr(expanded_kwargs, "pop")("attention_mask", nb::none());
    // The model's own generation needs a mask; none means no padding.
    if (is_none(prompt_mask)) prompt_mask = get_attr(torch, "ones_like")(input_ids);
    prompt_mask = get_attr(get_attr(prompt_mask, "repeat")(2, 1), "to")("device"_a = device,
                                                                        "dtype"_a = get_attr(torch, "bool"));
    object unconditional = get_attr(input_tokens, "narrow")(0, batch, batch);
    object boi = get_item(get_attr(generation_config, "generation_kwargs"), "boi_token_id");
    object dropped = get_attr(get_attr(unconditional, "ne")(get_attr(generation_config, "bos_token_id")),
                              "logical_and")(get_attr(unconditional, "ne")(boi));
    get_attr(unconditional, "masked_fill_")(dropped, get_attr(generation_config, "pad_token_id"));
    object prompt_embeds = get_attr(model, "get_input_embeddings")()(input_tokens);

    object dtype = get_attr(prompt_embeds, "dtype");
    object minimum = get_attr(get_attr(torch, "finfo")(dtype), "min");
    object bool_t = get_attr(torch, "bool");
    object language_model = get_attr(inner, "language_model");
    // Flash kernels take no arbitrary mask: tokens of one pass would see each other.
    object attention = get_attr(get_attr(language_model, "config"), "_attn_implementation", nb::none());
    if (!is_none(attention) && !compare(attention, nb::str("sdpa"), Py_EQ) &&
        !compare(attention, nb::str("eager"), Py_EQ))
        raise(PyExc_ValueError, cat("Parallel decoding passes the language model a 4-D attention mask, which its ",
                                    attention, " attention does not take: load the model with "
                                    "attn_implementation=\"sdpa\" or \"eager\"."));
    object generation_head = get_attr(inner, "generation_head");
    object embed_image = get_attr(model, "prepare_embeddings_for_image_generation");
    object cache = import_from("transformers", "DynamicCache")("config"_a = get_attr(language_model, "config"));
    bool do_sample = truthy(get_attr(generation_config, "do_sample"));
    object output_attentions = get_attr(generation_config, "output_attentions");
    object output_hidden_states = get_attr(generation_config, "output_hidden_states");
    bool return_dict = truthy(get_attr(generation_config, "return_dict_in_generate"));
    bool keep_scores = return_dict && truthy(get_attr(generation_config, "output_scores"));
    bool keep_logits = return_dict && truthy(get_attr(generation_config, "output_logits"));
    bool keep_attentions = return_dict && truthy(output_attentions);
    bool keep_hidden = return_dict && truthy(output_hidden_states);

    object generated = get_attr(torch, "zeros")(nb::make_tuple(batch, n), "dtype"_a = get_attr(input_ids, "dtype"),
                                                "device"_a = device);
    object cat_fn = get_attr(torch, "cat");
    nb::list kept_scores, kept_logits, attentions, hidden_states;
    Ints decode_order;

    auto run = [&](handle embeds, handle mask, handle positions) {
        object out = language_model("inputs_embeds"_a = embeds, "attention_mask"_a = mask,
                                    "position_ids"_a = positions, "cache"_a = cache, "use_cache"_a = true,
                                    "output_attentions"_a = output_attentions,
                                    "output_hidden_states"_a = output_hidden_states);
        if (keep_attentions) attentions.append(get_attr(out, "attentions"));
        if (keep_hidden) hidden_states.append(get_attr(out, "hidden_states"));
        return get_attr(out, "last_hidden_state");
    };
    // Guidance, the logits processors and the choice, for q tokens per prompt
    // at once: the conditional rows first, then the unconditional ones, each
    // prompt's q rows together, so that guidance pairs them as one token each.
    auto pick = [&](handle raw, long long q) {
        long long vocab = size_of(raw, -1);
        nb::list halves;
        halves.append(get_attr(get_attr(raw, "narrow")(0, 0, batch), "reshape")(batch * q, vocab));
        halves.append(get_attr(get_attr(raw, "narrow")(0, batch, batch), "reshape")(batch * q, vocab));
        object flat = cat_fn(halves);
        object ids = q > 1 ? get_attr(input_ids, "repeat_interleave")(q, "dim"_a = 0) : input_ids;
        object processed = logits_processor(ids, flat);
        // Without guidance the unconditional half is not merged away: keep the conditional one.
        if (size_of(processed, 0) != batch * q) processed = get_attr(processed, "narrow")(0, 0, batch * q);
        object tokens;
        if (do_sample) {
            object probs = get_attr(torch, "softmax")(processed, "dim"_a = -1);
            tokens = get_attr(get_attr(torch, "multinomial")(probs, 1, "generator"_a = generator), "squeeze")(-1);
        } else {
            tokens = get_attr(torch, "argmax")(processed, "dim"_a = -1);
        }
        return Picked{get_attr(tokens, "view")(batch, q), get_attr(processed, "view")(batch, q, vocab)};
    };
    auto decode = [&](handle hidden, handle target, const Ints& targets) {
        object raw = generation_head(hidden);
        Picked picked = pick(raw, (long long)targets.size());
        get_attr(generated, "index_copy_")(1, target, picked.tokens);
        if (keep_scores) kept_scores.append(picked.processed);
        if (keep_logits) kept_logits.append(raw);
        decode_order.insert(decode_order.end(), targets.begin(), targets.end());
    };

    // Pass 0: the prompt, causal over its non-padding tokens.
    object visible = get_attr(get_attr(get_attr(torch, "ones")(prompt_len, prompt_len, "dtype"_a = bool_t,
                                                                "device"_a = device),
                                       "tril")(),
                              "unsqueeze")(0);
    visible = get_attr(visible, "logical_and")(get_attr(prompt_mask, "unsqueeze")(1));
    object mask = get_attr(additive(torch, visible, dtype, minimum), "unsqueeze")(1);
    object positions = get_attr(get_attr(torch, "arange")(prompt_len, "device"_a = device), "unsqueeze")(0);
    object last = run(prompt_embeds, mask, positions);
    decode(get_attr(last, "narrow")(1, prompt_len - 1, 1), long_tensor(torch, {0}, device), Ints{0});

    // Visibility of every cache slot to the tokens still to come, additive, (2 * batch, slots).
    object key_bias = additive(torch, prompt_mask, dtype, minimum);
    long long slots = prompt_len;
    std::map<long long, object> own_only;  // (k, k) additive masks: each new token sees itself only
    for (const Pass& p : plan_passes(rows, cols, w, prompt_len)) {
        long long k = (long long)p.source.size();
        object ids = get_attr(generated, "index_select")(1, long_tensor(torch, p.source, device));
        object embeds = embed_image(cat_fn(nb::make_tuple(ids, ids)));
        auto found = own_only.find(k);
        if (found == own_only.end()) {
            object eye = get_attr(torch, "eye")(k, "dtype"_a = bool_t, "device"_a = device);
            found = own_only.emplace(k, additive(torch, eye, dtype, minimum)).first;
        }
        object past = get_attr(get_attr(key_bias, "view")(2 * batch, 1, 1, slots), "expand")(2 * batch, 1, k, slots);
        object present = get_attr(found->second, "expand")(2 * batch, 1, k, k);
        mask = cat_fn(nb::make_tuple(past, present), "dim"_a = -1);
        positions = get_attr(long_tensor(torch, p.position, device), "unsqueeze")(0);
        last = run(embeds, mask, positions);
        decode(get_attr(last, "index_select")(1, long_tensor(torch, p.query, device)),
               long_tensor(torch, p.target, device), p.target);

        nb::list slot_bias;
        for (bool hidden : p.hidden) slot_bias.append(hidden ? nb::object(minimum) : nb::object(nb::float_(0.0)));
        object added = get_attr(torch, "tensor")(slot_bias, "dtype"_a = dtype, "device"_a = device);
        key_bias = cat_fn(nb::make_tuple(key_bias, get_attr(added, "expand")(2 * batch, k)), "dim"_a = 1);
        slots += k;
    }

    if (!return_dict) return generated;
    // Scores and logits per image token, in raster order.
    auto raster = [&](nb::list& per_pass) -> object {
        if (length(per_pass) == 0) return nb::none();
        Ints where(decode_order.size());
        for (size_t j = 0; j < decode_order.size(); ++j) where[(size_t)decode_order[j]] = (long long)j;
        object all = cat_fn(per_pass, "dim"_a = 1);
        return get_attr(get_attr(all, "index_select")(1, long_tensor(torch, where, device)), "unbind")(1);
    };
    object output_cls = import_from("transformers.generation.utils", "GenerateDecoderOnlyOutput");
    auto per_pass = [](nb::list& kept, bool keep) -> object {
        return keep ? steal(PySequence_Tuple(kept.ptr())) : object(nb::none());
    };
    return output_cls("sequences"_a = generated, "scores"_a = raster(kept_scores), "logits"_a = raster(kept_logits),
                      "attentions"_a = per_pass(attentions, keep_attentions),
                      "hidden_states"_a = per_pass(hidden_states, keep_hidden), "cache"_a = cache);
}

}  // namespace

NB_MODULE(utils, m) {
    Module mod(m);
    mod.import("torch").from("functools", {"wraps"});
    // The template of the `generate` JanusZipARGenerator installs.
    mod.def("_parallel_generate", "*args, **kwargs", parallel_generate);

    ClassDef cls(mod, "JanusZipARGenerator", {},
                 "ZipAR parallel decoding for the image generation of a Janus model.\n\n"
                 "`enable` switches the model's `generate(..., generation_mode=\"image\")` to decoding several image "
                 "rows at once, each `window_size` token columns behind the row above it; text generation is "
                 "untouched.");
    cls.def("__init__", "self, model, window_size=8", init, "Keep the model and the decoding window.")
        .def("enable", "self", enable,
             "Install the parallel image generation on the model's `generate`; a second call does nothing. Raises "
             "TypeError, leaving the model as it was, when the model lacks Janus's image-generation interface.")
        .def("generate_image",
             "self, inputs=None, attention_mask=None, logits_processor=None, generator=None, **kwargs", generate_image,
             "Image tokens for the prompts, decoded in parallel rows: a (batch, num_image_tokens) tensor in raster "
             "order, or a GenerateDecoderOnlyOutput with `return_dict_in_generate`. Takes the arguments of the "
             "model's own image generation, and a torch `generator` for sampling.");
    cls.build();
}
