// nibble_serving: a vLLM plug-in that serves checkpoints quantized to 4 bits
// with HQQ on torch's int4 matrix kernels. Importing it registers the
// quantization method "hqq_velta_torchaoint4" with vLLM.
//
// HQQ packs two codes per byte from the two halves of the row list, which does
// not survive vLLM's tensor-parallel sharding; the weight parameter therefore
// repacks every checkpoint tensor into GPTQ's (input, output) layout before
// vLLM's own loaders cut out the rank's shard. After loading, the linear method
// turns codes, scales and zero points into the kernels' int4 tiles and their
// (scale, zero) table.
#include "zilkit.hpp"

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

// One string serves both as the name this configuration is registered under in vLLM and as the
// result of `get_name`.
const char* const kMethodName = "hqq_velta_torchaoint4";

// HQQ's metadata entries of a layer: each is taken by a placeholder and dropped.
const char* const kIgnoreParameters[] = {
    "axis",  "channel_wise", "compute_dtype", "encoded_state_dict", "group_size",          "nbits",
    "offload_meta", "optimize", "packing", "quant_scale", "quant_zero", "round_zero", "shape",
    "stores_quant_config", "unpack_view_dtype", "view_as_float"};

// Looks up `torch` in the module's globals on each call, so every tensor helper below uses the
// torch this module imported.
object torch_of(Call& c) { return c.g("torch"); }
// A torch dtype by attribute name: `dtype(c, "int32")` is torch.int32.
object dtype(Call& c, const char* name) { return torch_of(c).attr(name); }

// ================================================================ group sizes

// The group size as a C++ integer. A checkpoint's settings are outside input:
// a truth value, a fraction or a size below 1 would make every later division
// by it wrong (or kill the process at 0), so each is refused here, naming
// `where` (the configuration or the layer) and the value.
long long checked_group_size(handle value, const std::string& where) {
    // A bool is an int subclass in Python, so it is ruled out first; otherwise True would pass as
    // a group size of 1.
    bool whole = !PyBool_Check(value.ptr());
    object number;
    // A float counts only when it has no fractional part: 64.0 becomes 64, while 64.5 is refused
    // below.
    if (whole && PyFloat_Check(value.ptr())) {
        whole = truthy(get_attr(value, "is_integer")());
        if (whole) number = as_int(value, "group_size");
    } else if (whole) {
        number = as_int(value, "group_size");  // TypeError for what is no number
        // An int passes directly; any other value must compare equal to its integer conversion.
        whole = PyLong_Check(value.ptr()) || compare(number, value, Py_EQ);
    }
    // `number` is set only when `whole` is true, and the short-circuit keeps `to_ll` from reading
    // it otherwise; 0 and negative sizes fail here.
    if (!whole || to_ll(number) < 1)
        raise(PyExc_ValueError, cat(where, ": group_size must be a positive whole number, got ", repr_of(value), "."));
    return to_ll(number);
}

// The layer's name in messages: the prefix the engine gave it, else its class.
std::string layer_name(handle layer) {
    // A missing `prefix` reads as None, and None or an empty string falls through to the class
    // name.
    object prefix = get_attr(layer, KIT_ID("prefix"), nb::none());
    if (PyUnicode_Check(prefix.ptr()) && length(prefix) > 0) return cat("HQQ layer '", prefix, "'");
    return cat("HQQ layer of type ", class_name(layer));
}

// The configuration's group size for a layer of `k` input features on this
// shard: its groups must cover those features exactly.
long long layer_group_size(handle config, handle layer, long long k) {
    std::string where = layer_name(layer);
    // Read from the configuration on each call. The shard's input count must be a multiple of it:
    // for k = 2048, a group size of 64 gives 32 groups, while 96 leaves 32 features over and
    // raises.
    long long group_size = checked_group_size(get_attr(config, "group_size"), where);
    if (k % group_size != 0)
        raise(PyExc_ValueError, cat(where, ": group_size ", group_size, " does not divide its ", k,
                                    " input features on this shard."));
    return group_size;
}

// ================================================================ error_loader

object error_loader(Call&) { raise(PyExc_ValueError, "No loader provided for HQQ parameter!"); }

// ================================================================ HqqVeltaConfig

object config_init(Call& c) {
    handle self = c.self();
    // Every argument is converted before the base constructor runs, and the group size is checked
    // before the bit width.
    object weight_bits = as_int(c["weight_bits"], "weight_bits");
    object group_size = nb::int_(checked_group_size(c["group_size"], "HqqVeltaConfig"));
    object axis = as_int(c["axis"], "axis");
    object skip_modules = as_list(c["skip_modules"], "skip_modules", true);

    c.super_attr(KIT_ID("__init__"))();
    if (to_ll(weight_bits) != 4)
        raise(PyExc_ValueError, "Only 4-bit weight quantization is supported for HQQVeltaConfig.");
    // The linear method reads codes, scales and zero points in axis-1 order
    // (groups along the input features); any other axis would be served as
    // scrambled weights.
    if (to_ll(axis) != 1)
        raise(PyExc_ValueError,
              cat("Only HQQ checkpoints quantized along axis 1 are supported for HQQVeltaConfig, got axis=", axis,
                  "."));

    set_attr(self, "weight_bits", weight_bits);
    set_attr(self, "group_size", group_size);
    set_attr(self, "axis", axis);
    // 32 / 4 = 8 codes per int32 word, the factor by which create_weights packs W_q's input rows.
    object pack_factor = nb::int_(32 / to_ll(weight_bits));
    set_attr(self, "pack_factor", pack_factor);
    // None, accepted by the conversion above, becomes a new empty list, so is_layer_skipped always
    // has entries to iterate.
    set_attr(self, "skip_modules", is_none(skip_modules) ? object(nb::list()) : skip_modules);
    get_attr(c.g("velta_logger"), "debug")(nb::str(cat("HqqVeltaConfig initialized: bits=", weight_bits,
                                                        ", group_size=", group_size, ", axis=", axis,
                                                        ", pack_factor=", pack_factor)
                                                        .c_str()));
    return nb::none();
}

object config_get_name(Call&) { return nb::str(kMethodName); }

object config_get_supported_act_dtypes(Call& c) {
    nb::list out;
    // The two half-precision types the kernels run in; apply converts any other activation dtype
    // to bfloat16.
    out.append(dtype(c, "bfloat16"));
    out.append(dtype(c, "float16"));
    return out;
}

object config_get_min_capability(Call&) { return nb::int_(80); }

object config_get_config_filenames(Call&) { return str_list({"quantize_config.json", "config.json"}); }

object config_from_config(Call& c) {
    handle cls = c.self();
    object config = as_dict(c["config"], "config");
    // The settings sit two levels deep, under `quant_config` and then `weight_quant_params`; a
    // missing key raises from the lookup.
    object inner = get_item(get_item(config, "quant_config"), "weight_quant_params");
    object get_from_keys = get_attr(cls, "get_from_keys");
    object nbits = get_from_keys(inner, str_list({"nbits"}));
    object group_size = get_from_keys(inner, str_list({"group_size"}));
    object axis = get_from_keys(inner, str_list({"axis"}));
    // `skip_modules` is read from the top level of the configuration, not from the quantisation
    // block. The constructor then checks all four values.
    object skip_modules = get_item(config, "skip_modules");
    return nb::borrow(cls)(nbits, group_size, axis, skip_modules);
}

object config_is_layer_skipped(Call& c) {
    handle prefix = c["prefix"];
    object entries = get_attr(c.self(), "skip_modules");
    // Walks the entries by hand, so an error raised by the iterator propagates instead of being
    // read as the end. An empty list gives False. The entry "lm_head" matches the prefix
    // "model.lm_head".
    object it = steal(PyObject_GetIter(entries.ptr()));
    for (;;) {
        object entry = nb::steal(PyIter_Next(it.ptr()));
        if (!entry.is_valid()) {
            if (PyErr_Occurred()) rethrow();
            return nb::bool_(false);
        }
        // `entry in prefix`: a plain substring test; a non-text entry raises
        // the interpreter's TypeError here.
        if (contains(prefix, entry)) return nb::bool_(true);
    }
}

object config_get_quant_method(Call& c) {
    handle self = c.self();
    handle layer = c["layer"];
    handle prefix = c["prefix"];
    // For a layer that is not linear, None tells the caller this configuration has no method for
    // it.
    if (!instance_of(layer, c.g("LinearBase"))) return nb::none();
    // Skipped layers get vLLM's unquantized linear method and are served without int4 codes.
    if (truthy(get_attr(self, "is_layer_skipped")(prefix))) {
        get_attr(c.g("velta_logger"), "debug")(nb::str(cat("Skipping HQQ quantization for layer: ", prefix).c_str()));
        return c.g("UnquantizedLinearMethod")();
    }
    // Looked up at call time: the method class is defined after this one.
    return c.g("HqqVeltaMethod")(self);
}

// ================================================================ parameters

object ignore_load(Call&) { return nb::none(); }

object weight_unpack_4bit_u8(Call& c) {
    handle self = c.self();
    object w_q = nb::borrow(c["w_q"]);
    // Follows the rule of Python's `assert`, which is skipped when `sys.flags.optimize` is nonzero
    // (run under -O).
    object optimize = get_attr(get_attr(c.g("sys"), "flags"), "optimize");
    if (!truthy(optimize) && to_ll(get_attr(self, "weight_bits")) != 4)
        raise(PyExc_AssertionError, "Unsupported quant bitsize (must be 4)");
    object shape = get_attr(w_q, "shape");
    object rows = get_item(shape, nb::int_(0));
    object cols = get_item(shape, nb::int_(1));
    long long r = to_ll(rows);
    // Twice as many rows as the packed tensor, with the same columns: w_q of shape (r, c) unpacks
    // to (2r, c). A byte 0xAB in row i gives 0xA in row i and 0xB in row r + i.
    object unpacked = torch_of(c).attr("empty")(nb::make_tuple(nb::int_(2 * r), cols), "dtype"_a = dtype(c, "uint8"),
                                                "device"_a = get_attr(w_q, "device"));
    // First half of the rows: the high nibbles; second half: the low nibbles.
    // Written straight into the halves, so the unpacked matrix is the only
    // allocation.
    object torch = torch_of(c);
    object high = unpacked.attr("narrow")(0, 0, r);
    // The mask is written into `high` and shifted down in place, so no extra tensor holds the
    // unshifted nibbles.
    torch.attr("bitwise_and")(w_q, 0xF0, "out"_a = high);
    high.attr("bitwise_right_shift_")(4);
    torch.attr("bitwise_and")(w_q, 0x0F, "out"_a = unpacked.attr("narrow")(0, r, r));
    return unpacked;
}

object weight_init(Call& c) {
    handle self = c.self();
    object packed_factor = as_int(c["packed_factor"], "packed_factor");
    object packed_dim = as_int(c["packed_dim"], "packed_dim");
    object weight_bits = as_int(c["weight_bits"], "weight_bits");
    // The extra keywords, which from create_weights are data, input_dim, output_dim and
    // weight_loader, go on to the base constructor in a new dict.
    nb::dict kwargs;
    for (auto item : c.varkw()) kwargs[item.first] = item.second;
    // The base gets packed_factor, packed_dim and a third positional None; weight_bits is kept on
    // this object instead.
    call_obj(c.super_attr(KIT_ID("__init__")), nb::make_tuple(packed_factor, packed_dim, nb::none()), kwargs);
    set_attr(self, "weight_bits", weight_bits);
    object shape = get_attr(self, "shape");
    // The packed input extent times the factor: data of (512, N) with input_dim 0 and factor 8
    // gives input_shape 4096, the shard's unpacked K. output_shape is N.
    set_attr(self, "input_shape", get_item(shape, get_attr(self, "input_dim")) * packed_factor);
    set_attr(self, "output_shape", get_item(shape, get_attr(self, "output_dim")));
    return nb::none();
}

// The checkpoint's packed codes as GPTQ words: unpacked, reshaped to one output
// row per line (N, K), swapped to (K, N) and packed eight input rows per int32.
object gptq_words(Call& c, handle loaded_weight, bool row_parallel) {
    handle self = c.self();
    // The checkpoint tensor arrives whole, before vLLM's loader cuts this rank's shard, so only
    // one of this parameter's extents matches it.
    object codes = get_attr(self, "unpack_4bit_u8")(loaded_weight);
    // Row-parallel shards split K, so the unsplit N (output_shape) fixes the rows and -1 takes the
    // checkpoint's full K. Column-parallel and QKV shards split N, so the unsplit K (input_shape)
    // fixes the columns and -1 takes the full N.
    object matrix = row_parallel ? codes.attr("reshape")(get_attr(self, "output_shape"), -1)
                                 : codes.attr("reshape")(-1, get_attr(self, "input_shape"));
    object swapped = matrix.attr("transpose")(1, 0);
    object shape = get_attr(swapped, "shape");
    // gptq_pack gets the (K, N) matrix, the bit width and both extents. For K = 128 and N = 8 it
    // yields (16, 8) int32 words, the layout of the W_q that create_weights declares.
    return c.g("gptq_pack")(swapped, get_attr(self, "weight_bits"), get_item(shape, nb::int_(0)),
                            get_item(shape, nb::int_(1)));
}

object weight_load_merged_column(Call& c) {
    object packed = gptq_words(c, c["loaded_weight"], false);
    // The base loader gets the repacked words plus the caller's keywords and cuts this rank's part
    // from them.
    return call_obj(c.super_attr(KIT_ID("load_merged_column_weight")), nb::make_tuple(packed), c.varkw());
}

object weight_load_row_parallel(Call& c) {
    object packed = gptq_words(c, c["loaded_weight"], true);
    // Row-parallel loads take no keywords; the base loader cuts this rank's rows of the (K / 8, N)
    // words.
    return c.super_attr(KIT_ID("load_row_parallel_weight"))(packed);
}

object weight_load_qkv(Call& c) {
    object packed = gptq_words(c, c["loaded_weight"], false);
    return call_obj(c.super_attr(KIT_ID("load_qkv_weight")), nb::make_tuple(packed), c.varkw());
}

// Zero points and scales only change shape: (output rows, groups).
object by_groups(Call& c, bool row_parallel) {
    // `shape` is this parameter's per-shard (N, groups), as created in create_weights.
    object shape = get_attr(c.self(), "shape");
    handle loaded = c["loaded_weight"];
    // As for the codes, row-parallel fixes the unsplit N and lets -1 take every group, while the
    // other loaders fix the group count. A flat tensor of 256 values with N = 8 becomes (8, 32).
    if (row_parallel) return nb::borrow(loaded).attr("reshape")(get_item(shape, nb::int_(0)), -1);
    return nb::borrow(loaded).attr("reshape")(-1, get_item(shape, nb::int_(1)));
}

object zero_scale_load_merged_column(Call& c) {
    return call_obj(c.super_attr(KIT_ID("load_merged_column_weight")), nb::make_tuple(by_groups(c, false)),
                    c.varkw());
}

object zero_scale_load_row_parallel(Call& c) {
    return c.super_attr(KIT_ID("load_row_parallel_weight"))(by_groups(c, true));
}

object zero_scale_load_qkv(Call& c) {
    return call_obj(c.super_attr(KIT_ID("load_qkv_weight")), nb::make_tuple(by_groups(c, false)), c.varkw());
}

// ================================================================ HqqVeltaMethod

object method_init(Call& c) {
    set_attr(c.self(), "quant_config", c["quant_config"]);
    return nb::none();
}

object method_create_weights(Call& c) {
    handle self = c.self();
    handle layer = c["layer"];
    object k = as_int(c["input_size_per_partition"], "input_size_per_partition");
    object partitions = as_list(c["output_partition_sizes"], "output_partition_sizes");
    as_int(c["input_size"], "input_size");
    as_int(c["output_size"], "output_size");
    handle params_dtype = c["params_dtype"];
    nb::dict extra = c.varkw();
    object config = get_attr(self, "quant_config");
    long long kk = to_ll(k);
    // The group size is checked against this shard's K before any parameter exists, so a mismatch
    // raises with the layer still untouched.
    long long group_size = layer_group_size(config, layer, kk);
    long long pack_factor = to_ll(get_attr(config, "pack_factor"));
    // K is divided by pack_factor below to size W_q's rows, so a factor below 1 is refused first.
    if (pack_factor < 1)
        raise(PyExc_ValueError, cat(layer_name(layer), ": pack_factor must be positive, got ", pack_factor, "."));

    // The merged output width as a Python int: partitions [4096, 1024, 1024] give N = 6144.
    object n = steal(PyNumber_Long(c.g("sum")(partitions).ptr()));
    set_attr(self, "output_size_per_partition", n);
    set_attr(self, "input_size_per_partition", k);
    handle given = kwarg(extra, KIT_ID("weight_loader"));
    // With no loader from the engine, every parameter gets error_loader, so any load into it
    // raises.
    object loader = given.is_valid() ? nb::borrow(given) : c.g("error_loader");

    // Exact, because layer_group_size required K to be a multiple of the group size: K = 4096 with
    // size 64 gives 64 groups.
    long long groups = kk / group_size;
    set_attr(self, "scales_and_zp_size", nb::int_(groups));

    object torch = torch_of(c);
    object register_parameter = get_attr(layer, "register_parameter");
    // Codes as GPTQ words: (K / 8, N) int32, with the input rows along dim 0 packed there, the
    // layout gptq_words produces while loading.
    object w_q = c.g("HQQweightParameter")(
        "data"_a = torch.attr("empty")(nb::make_tuple(nb::int_(kk / pack_factor), n), "dtype"_a = dtype(c, "int32")),
        "input_dim"_a = 0, "output_dim"_a = 1, "packed_dim"_a = 0, "packed_factor"_a = nb::int_(pack_factor),
        "weight_bits"_a = get_attr(config, "weight_bits"), "weight_loader"_a = loader);
    register_parameter("W_q", w_q);
    for (const char* name : {"zero", "scale"}) {
        // Zero points and scales share one shape, (N, groups), in the engine's parameter dtype,
        // with the outputs along dim 0.
        object param = c.g("HQQZeroScaleParameter")(
            "data"_a = torch.attr("empty")(nb::make_tuple(n, nb::int_(groups)), "dtype"_a = params_dtype),
            "input_dim"_a = 1, "output_dim"_a = 0, "weight_loader"_a = loader);
        register_parameter(name, param);
    }
    for (const char* name : kIgnoreParameters) {
        // Each metadata name gets an empty tensor, so the checkpoint's entry has a parameter to
        // load into, and ignore_load drops it.
        object param = c.g("HQQEmptyParameter")("data"_a = torch.attr("empty")(0), "weight_loader"_a = loader);
        register_parameter(name, param);
    }
    return nb::none();
}

// A per-group tensor (N, K/G) spread over its group's columns: (N, K).
object per_column(handle t, long long n, long long k, long long group_size) {
    // Each group value is repeated group_size times in a row: with group size 2, the row [a, b]
    // becomes [a, a, b, b]. The reshape requires groups * group_size == k.
    return nb::borrow(t).attr("unsqueeze")(-1).attr("repeat")(1, 1, group_size).attr("reshape")(n, k);
}

object method_transform(Call& c) {
    object torch = torch_of(c);
    handle w = c["w_q_original_hqq_int_wt_form"];
    handle compute_dtype = c["target_compute_dtype"];
    handle device = c["target_device"];
    object config = get_attr(c.self(), "quant_config");
    long long bits = to_ll(get_attr(config, "weight_bits"));
    long long group_size = to_ll(get_attr(config, "group_size"));

    // `w` holds (N, K) codes, transposed by process_weights_after_loading; s and z are (N,
    // groups).
    auto [n_obj, k_obj] = unpack_pair(get_attr(w, "shape"));
    long long n = to_ll(n_obj), k = to_ll(k_obj);
    object wi = nb::borrow(w).attr("to")("dtype"_a = dtype(c, "int32"), "device"_a = device);
    object s = nb::borrow(c["hqq_scales"]).attr("to")("dtype"_a = compute_dtype, "device"_a = device);
    object z = nb::borrow(c["hqq_zeros"]).attr("to")("dtype"_a = compute_dtype, "device"_a = device);

    // Each (N, K) intermediate is dropped after its last use, which keeps the
    // peak memory of a large layer's conversion down.
    object s_e = per_column(s, n, k, group_size);
    object z_e = per_column(z, n, k, group_size);
    // HQQ's dequantised weight, (q - z) * s per element, in the compute dtype.
    object w_r = (wi.attr("to")(compute_dtype) - z_e) * s_e;
    // The kernels dequantise q as (q - 2^(b-1)) * scale + zero; this zero makes
    // that equal to HQQ's (q - z) * s.
    object zk = s * nb::int_(1LL << (bits - 1)) - z * s;
    // With m = -z * s, (w_r - m) / s = ((q - z) * s + z * s) / s = q, so this round trip recovers
    // each code up to rounding.
    object m = (-z_e) * s_e;
    s_e.reset();
    z_e.reset();
    object s_k = per_column(s, n, k, group_size);
    object f = (w_r - m) / s_k;
    w_r.reset();
    m.reset();
    s_k.reset();
    // Rounded and clamped to the 4-bit range 0 to 15 before the int32 cast.
    object codes = f.attr("round")().attr("clamp")(0, (1LL << bits) - 1).attr("to")(dtype(c, "int32"));
    f.reset();
    // Re-deriving the codes through the dequantised weight in the compute dtype
    // can drift (bf16 rounding, a zero scale); the served weights must be the
    // checkpoint's, so its own codes win wherever the two differ.
    object mismatch = codes.attr("ne")(wi);
    // torch.where runs only when a difference exists; otherwise the derived codes stand.
    if (truthy(mismatch.attr("any")())) codes = torch.attr("where")(mismatch, wi, codes);
    mismatch.reset();

    if (k % 2 != 0) raise(PyExc_ValueError, "Input dimension k_in must be even for uint8 packing.");
    // Two codes per byte along K: the even column in the high nibble.
    object pairs = codes.attr("reshape")(n, k / 2, 2);
    // A row starting [3, 10] gives the byte 3 * 16 + 10 = 58. The result is (N, K / 2).
    object packed = (pairs.attr("select")(-1, 0) << nb::int_(4)) | pairs.attr("select")(-1, 1);
    packed = packed.attr("to")(dtype(c, "uint8")).attr("contiguous")();
    // The scales are returned as given and the zeros as the kernel's zk, both (N, groups).
    return nb::make_tuple(packed, s, zk);
}

object method_process_weights_after_loading(Call& c) {
    handle self = c.self();
    handle layer = c["layer"];
    object torch = torch_of(c);
    object config = get_attr(self, "quant_config");
    long long k_loc = to_ll(get_attr(self, "input_size_per_partition"));
    // Recomputes the group count from the configuration and this shard's K, which checks
    // divisibility again.
    long long groups = k_loc / layer_group_size(config, layer, k_loc);
    long long bits = to_ll(get_attr(config, "weight_bits"));
    long long pack_factor = to_ll(get_attr(config, "pack_factor"));
    object bf16 = dtype(c, "bfloat16");

    object words = get_attr(get_attr(layer, "W_q"), "data");
    object device = get_attr(words, "device");
    auto [kp_obj, n_obj] = unpack_pair(get_attr(words, "shape"));
    // After loading, the words are (K / 8, N): kp rows of eight packed inputs each.
    long long kp = to_ll(kp_obj), n = to_ll(n_obj);

    // GPTQ words to codes: input row 8j + i is nibble i of word j (lowest
    // first). The mask makes arithmetic and logical shifts agree.
    object shifts = torch.attr("arange")(0, pack_factor * bits, bits, "dtype"_a = dtype(c, "int32"),
                                         "device"_a = device);
    // Words of (kp, 1, N) shifted by (1, 8, 1) broadcast to (kp, 8, N), and the reshape makes word
    // j's eight nibbles rows 8j to 8j + 7. A word whose top nibble is 15 is negative, and shifting
    // it by 28 gives -1; the mask turns that back into 15.
    object codes = (words.attr("unsqueeze")(1) >> shifts.attr("view")(1, pack_factor, 1))
                       .attr("bitwise_and_")((1LL << bits) - 1)
                       .attr("reshape")(kp * pack_factor, n);
    // Converted to bfloat16 on the words' device, the dtype the kernel table is built in.
    object scales = get_attr(get_attr(layer, "scale"), "data").attr("to")("dtype"_a = bf16, "device"_a = device);
    object zeros = get_attr(get_attr(layer, "zero"), "data").attr("to")("dtype"_a = bf16, "device"_a = device);

    // The codes are transposed from (K, N) to the (N, K) orientation the conversion expects.
    object triple = get_attr(self, "_transform_hqq_to_torch_kernel_params")(codes.attr("t")(), scales, zeros, bf16,
                                                                            device);
    object packed = get_item(triple, nb::int_(0));
    object kernel_scales = get_item(triple, nb::int_(1));
    object kernel_zeros = get_item(triple, nb::int_(2));

    object aten = torch.attr("ops").attr("aten");
    // The aten conversion takes the (N, K / 2) uint8 codes, and 8 is its inner-K-tiles argument.
    object tiles = aten.attr("_convert_weight_to_int4pack")(packed, 8);
    object kernel_weight = tiles.attr("contiguous")();

    nb::list halves;
    // Each group's scale and zero become a pair, giving (N, groups, 2) after the cat.
    halves.append(kernel_scales.attr("reshape")(n, groups, 1));
    halves.append(kernel_zeros.attr("reshape")(n, groups, 1));
    object table = torch.attr("cat")(halves, "dim"_a = -1);
    object scales_and_zeros =
        table.attr("transpose")(0, 1).attr("contiguous")().attr("to")("dtype"_a = bf16, "device"_a = device);

    // Both attributes appear together, so a failed conversion leaves neither.
    set_attr(layer, "kernel_weight_for_apply", kernel_weight);
    set_attr(layer, "scales_and_zeros_for_kernel", scales_and_zeros);

    // The intermediates go before the cache is handed back.
    codes.reset();
    scales.reset();
    zeros.reset();
    triple.reset();
    packed.reset();
    kernel_scales.reset();
    kernel_zeros.reset();
    tiles.reset();
    table.reset();
    halves.reset();
    c.g("safe_memory_cleanup")();
    return nb::none();
}

object method_apply(Call& c) {
    handle self = c.self();
    handle layer = c["layer"];
    object x = nb::borrow(c["x"]);
    handle bias = c["bias"];
    object torch = torch_of(c);
    object bf16 = dtype(c, "bfloat16");

    object kernel_weight = get_attr(layer, "kernel_weight_for_apply");
    object original_dtype = get_attr(x, "dtype");
    object original_shape = get_attr(x, "shape");
    object device = get_attr(kernel_weight, "device");

    object compute_dtype = original_dtype;
    // Activations in neither bfloat16 nor float16 are run in bfloat16, and the result is cast back
    // at the end.
    if (!compare(original_dtype, bf16, Py_EQ) && !compare(original_dtype, dtype(c, "float16"), Py_EQ)) {
        x = x.attr("to")(bf16);
        compute_dtype = bf16;
    }
    x = x.attr("to")(device);

    long long ndim = length(original_shape);
    // Inputs of more than two dimensions are flattened to (rows, features): x of (2, 3, 4096)
    // becomes (6, 4096).
    object kernel_input = ndim > 2 ? x.attr("reshape")(-1, get_item(original_shape, nb::int_(-1))) : x;
    object weight = kernel_weight;
    // Cast to int32 only when the stored tiles hold another dtype.
    if (!compare(get_attr(weight, "dtype"), dtype(c, "int32"), Py_EQ)) weight = weight.attr("to")(dtype(c, "int32"));
    // The table is stored in bfloat16; a float16 activation gets a float16 copy for this call.
    object scales_and_zeros = get_attr(layer, "scales_and_zeros_for_kernel")
                                  .attr("to")("dtype"_a = compute_dtype, "device"_a = device);
    object group_size = get_attr(get_attr(self, "quant_config"), "group_size");
    // The group size comes from the same configuration the table was built with, so the kernel
    // reads one pair per group.
    object y = torch.attr("ops").attr("aten").attr("_weight_int4pack_mm")(kernel_input, weight, group_size,
                                                                         scales_and_zeros);

    object n = get_attr(self, "output_size_per_partition");
    if (ndim > 2) {
        // original_shape[:-1] plus N, so a (6, N) product returns to (2, 3, N).
        object leading = get_item(original_shape, steal(PySlice_New(nullptr, nb::int_(-1).ptr(), nullptr)));
        object shape = steal(PySequence_Tuple(leading.ptr()));
        shape = shape + nb::make_tuple(n);
        y = y.attr("reshape")(shape);
    } else if (ndim == 1 && length(get_attr(y, "shape")) == 1 && to_ll(n) > 0 &&
               compare(get_item(get_attr(y, "shape"), nb::int_(0)), n, Py_EQ)) {
        y = y.attr("reshape")(1, n);
    }
    if (!compare(get_attr(y, "dtype"), original_dtype, Py_EQ)) y = y.attr("to")(original_dtype);
    // The bias is added in place after the cast back, in the original dtype and on the weight's
    // device.
    if (!is_none(bias)) y.attr("add_")(nb::borrow(bias).attr("to")("dtype"_a = original_dtype, "device"_a = device));
    return y;
}

}  // namespace

NB_MODULE(nibble_serving, m) {
    Module mod(m);
    // Every global reached through `c.g` above, apart from builtins such as `sum`, is one of these
    // imports or a definition made below.
    mod.import("sys")
        .import("torch")
        .from("typing", {"Any", "Dict", "List", "Optional", "Tuple"})
        .from("velta.engine.utils", {"safe_memory_cleanup"})
        .from("velta.logging.logger", {"velta_logger"})
        .from("vllm.model_executor.layers.linear",
              {"WEIGHT_LOADER_V2_SUPPORTED", "LinearBase", "LinearMethodBase", "UnquantizedLinearMethod"})
        .from("vllm.model_executor.layers.quantization", {"register_quantization_config"})
        .from("vllm.model_executor.layers.quantization.base_config", {"QuantizationConfig", "QuantizeMethodBase"})
        .from("vllm.model_executor.layers.quantization.utils.quant_utils", {"gptq_pack"})
        .from("vllm.model_executor.parameter",
              {"BasevLLMParameter", "GroupQuantScaleParameter", "PackedvLLMParameter"});

    // vLLM loads the weights of layers served by this method through the
    // parameters' own loaders, which is where HQQ's packing is converted. The
    // name must stay the method class's name.
    get_attr(mod.get("WEIGHT_LOADER_V2_SUPPORTED"), "append")("HqqVeltaMethod");

    object torch = mod.get("torch");
    Names tensor_names = {{"torch", torch}};
    mod.def("error_loader", "param: torch.Tensor, loaded_weight: torch.Tensor", error_loader,
            "The loader of HQQ parameters when the engine supplies none: always refuses.", tensor_names);

    Names config_names = {{"torch", torch}, {"Any", mod.get("Any")}, {"Dict", mod.get("Dict")},
                          {"List", mod.get("List")}, {"Optional", mod.get("Optional")}};
    ClassDef config(mod, "HqqVeltaConfig", {mod.get("QuantizationConfig")},
                    "vLLM quantization configuration of 4-bit HQQ checkpoints served on torch's int4 kernels.");
    config
        .def("__init__",
             "self, weight_bits: int = 4, group_size: int = 64, axis: int = 1, "
             "skip_modules: Optional[List[str]] = None",
             config_init, "Keep the checkpoint's quantization settings; only 4-bit codes along axis 1 are served.",
             config_names)
        .def_classmethod("get_name", "cls", config_get_name, "The method's name in vLLM's registry.")
        .def_classmethod("get_supported_act_dtypes", "cls", config_get_supported_act_dtypes,
                         "Activation dtypes the int4 kernels take.")
        .def_classmethod("get_min_capability", "cls", config_get_min_capability,
                         "Minimum CUDA compute capability of the int4 kernels.")
        .def_classmethod("get_config_filenames", "cls", config_get_config_filenames,
                         "Files in which the engine looks for the quantization settings.")
        .def_classmethod("from_config", "cls, config: Dict[str, Any]", config_from_config,
                         "Build the configuration from a checkpoint's quantization settings.", config_names)
        .def("is_layer_skipped", "self, prefix: str", config_is_layer_skipped,
             "Whether a skip entry occurs in the layer's prefix.")
        .def("get_quant_method", "self, layer: torch.nn.Module, prefix: str", config_get_quant_method,
             "The linear method of one layer: none for non-linear layers, unquantized for skipped ones.",
             config_names);
    // The class is built before it is registered, and the decorator that
    // register_quantization_config returns is applied to it.
    object config_cls = config.build();
    // Registered under its method name; the module attribute is whatever the
    // registration hands back.
    object registered = mod.get("register_quantization_config")(kMethodName)(config_cls);
    mod.attr("HqqVeltaConfig", registered);

    // All three of vLLM's loader entry points go to ignore_load, so one placeholder serves every
    // layer kind.
    ClassDef empty(mod, "HQQEmptyParameter", {mod.get("BasevLLMParameter")},
                   "Placeholder of one HQQ metadata entry: whatever is loaded into it is dropped.");
    empty.def("load_merged_column_weight", "self, loaded_weight: torch.Tensor, **kwargs", ignore_load, nullptr,
              tensor_names)
        .def("load_row_parallel_weight", "self, loaded_weight: torch.Tensor", ignore_load, nullptr, tensor_names)
        .def("load_qkv_weight", "self, loaded_weight: torch.Tensor, **kwargs", ignore_load, nullptr, tensor_names);
    empty.build();

    // Each loader repacks the checkpoint through unpack_4bit_u8 and gptq_words before the base
    // class cuts the shard.
    ClassDef weight(mod, "HQQweightParameter", {mod.get("PackedvLLMParameter")},
                    "HQQ 4-bit codes, repacked to GPTQ's (input / 8, output) int32 words while loading.");
    weight
        .def("unpack_4bit_u8", "self, w_q: torch.Tensor", weight_unpack_4bit_u8,
             "HQQ's unpacking: high nibbles give the first half of the rows, low nibbles the second.", tensor_names)
        .def("__init__", "self, packed_factor: int, packed_dim: int, weight_bits: int, **kwargs", weight_init,
             "A packed weight parameter that also knows its unpacked input and output extents.")
        .def("load_merged_column_weight", "self, loaded_weight: torch.Tensor, **kwargs", weight_load_merged_column,
             nullptr, tensor_names)
        .def("load_row_parallel_weight", "self, loaded_weight: torch.Tensor", weight_load_row_parallel, nullptr,
             tensor_names)
        .def("load_qkv_weight", "self, loaded_weight: torch.Tensor, **kwargs", weight_load_qkv, nullptr,
             tensor_names);
    weight.build();

    // The loaders change only the shape, to (N, groups), and pass the values on as loaded.
    ClassDef zero_scale(mod, "HQQZeroScaleParameter", {mod.get("GroupQuantScaleParameter")},
                        "HQQ zero points or scales, one per output row and group, reshaped while loading.");
    zero_scale
        .def("load_merged_column_weight", "self, loaded_weight: torch.Tensor, **kwargs",
             zero_scale_load_merged_column, nullptr, tensor_names)
        .def("load_row_parallel_weight", "self, loaded_weight: torch.Tensor", zero_scale_load_row_parallel, nullptr,
             tensor_names)
        .def("load_qkv_weight", "self, loaded_weight: torch.Tensor, **kwargs", zero_scale_load_qkv, nullptr,
             tensor_names);
    zero_scale.build();

    Names method_names = {{"torch", torch},
                          {"List", mod.get("List")},
                          {"Optional", mod.get("Optional")},
                          {"Tuple", mod.get("Tuple")},
                          {"HqqVeltaConfig", registered}};
    // The constructor's annotation resolves to the registered configuration class through
    // method_names.
    ClassDef method(mod, "HqqVeltaMethod", {mod.get("LinearMethodBase")},
                    "Linear method serving one HQQ 4-bit layer on torch's int4 matrix kernels.");
    // method_init keeps the configuration that create_weights, the transform,
    // process_weights_after_loading and apply all read.
    method.def("__init__", "self, quant_config: HqqVeltaConfig", method_init, nullptr, method_names)
        .def("create_weights",
             "self, layer: torch.nn.Module, input_size_per_partition: int, output_partition_sizes: List[int], "
             "input_size: int, output_size: int, params_dtype: torch.dtype, **extra_weight_attrs",
             method_create_weights,
             "Declare the checkpoint's parameters on the layer: codes, zero points, scales and metadata placeholders.",
             method_names)
        .def("_transform_hqq_to_torch_kernel_params",
             "self, w_q_original_hqq_int_wt_form: torch.Tensor, hqq_scales: torch.Tensor, hqq_zeros: torch.Tensor, "
             "target_compute_dtype: torch.dtype, target_device: torch.device",
             method_transform,
             "HQQ codes, scales and zeros in the kernels' convention: codes two per byte, scales, kernel zeros.",
             method_names)
        .def("process_weights_after_loading", "self, layer: torch.nn.Module", method_process_weights_after_loading,
             "Turn the loaded codes, scales and zeros into the int4 kernels' weight and (scale, zero) table.",
             method_names)
        .def("apply", "self, layer: torch.nn.Module, x: torch.Tensor, bias: Optional[torch.Tensor] = None",
             method_apply, "The layer's output: the int4 product of `x` and the layer's weight, plus `bias`.",
             method_names);
    method.build();
}
