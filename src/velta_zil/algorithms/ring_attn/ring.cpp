// RingAttn ("ring_attn"): runs a Flux or Wan diffusion transformer
// sequence-parallel over the ranks of the default process group. Each rank
// keeps one shard of the token sequence inside the transformer, attention runs
// as torch's ring attention inside `RingDistributedContext`, the shards are
// joined again by an all-gather, and every rank draws its noise from one
// shared seed.
#include "zilkit.hpp"
#include "../hyperparameter_common.hpp"

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

const char* const kDoc =
    "Distribute attention over several GPUs with PyTorch's native ring attention.\n\n"
    "Each GPU stores only its own slice of the queries, keys and values and takes part in a ring exchange that "
    "lets every query attend to every key and value, lowering the activation memory per GPU.";

const char* const kConvertDesc =
    "Allows intermediate computations in the attention mechanism to be upcast to 32-bit.";
const char* const kRotateDesc = "The method to use for rotating the computations.";

using hyperparameter::desc;

// The module's globals, which the functions made per installation read.
PyObject* g_module_dict = nullptr;
// Hands out the module dictionary stored at module init. Each `make_function` below uses it as the
// globals of the function it creates. It holds null until `NB_MODULE` has run.
handle module_dict() { return g_module_dict; }

// `functools.wraps` copies the name, docstring and `__wrapped__` of `wrapped` onto `wrapper` and
// returns `wrapper`. The replaced `__call__` and `forward` therefore still look like the ones they
// stand in for.
object wraps(Call& c, handle wrapped, handle wrapper) {
    return get_attr(c.g("functools"), "wraps")(wrapped)(wrapper);
}

// `types.MethodType` binds `fn` to `target`. A replacement stored on an instance then gets that
// instance as `self`, just as the original bound method did.
object bind(Call& c, handle fn, handle target) { return get_attr(c.g("types"), "MethodType")(fn, target); }

// Refuses a tensor whose length along `dim` does not split evenly into
// `world_size` shards: unequal shards would hang or break the gathers.
void check_divisible(handle tensor, const char* name, long long dim, long long world_size) {
    // Python indexing of `shape` lets a negative `dim` count from the end. For example, a length
    // of 4096 over 2 ranks passes, while 4097 raises `ValueError`.
    object length = get_item(get_attr(tensor, "shape"), nb::int_(dim));
    if (to_ll(length) % world_size != 0)
        raise(PyExc_ValueError, cat("Sequence length ", length, " of `", name, "` is not divisible by the world size ",
                                    world_size, "."));
}

// Part `rank` of `tensor` cut into `world_size` parts along `dim` (a view).
object shard(handle tensor, long long dim, long long world_size, long long rank) {
    // Once the length has passed `check_divisible`, every chunk has length/world_size entries. For
    // example, 4096 tokens over 4 ranks gives rank 2 the tokens 2048 to 3071.
    object parts = get_attr(tensor, "chunk")(world_size, "dim"_a = dim);
    return get_item(parts, nb::int_(rank));
}

// ---------------------------------------------------------------- sync_tensor

object sync_tensor(Call& c) {
    // Moving `dim` to the front and making the result contiguous puts each rank's block into one
    // run of memory. Concatenating the flattened buffers along 0 then equals concatenating along
    // `dim` in rank order.
    object dim = as_int(c["dim"], "dim");
    object moved = get_attr(get_attr(c["tensor"], "transpose")(0, dim), "contiguous")();
    object group = nb::borrow(c["group"]);
    object dist = c.g("dist");
    // `None` selects the default group. An object that is not a `ProcessGroup` is asked for one
    // through its `get_group`.
    if (is_none(group))
        group = get_attr(get_attr(dist, "distributed_c10d"), "_get_default_group")();
    else if (!instance_of(group, get_attr(dist, "ProcessGroup")))
        group = get_attr(group, "get_group")();
    nb::list shape = nb::list(get_attr(moved, "shape"));
    object flat = get_attr(moved, "flatten")();
    object local_count = get_attr(flat, "numel")();
    object fc = c.g("funcol");
    object gathered = get_attr(fc, "all_gather_tensor")(flat, "gather_dim"_a = 0, "group"_a = group);
    // The functional collective may return an `AsyncCollectiveTensor`. It is waited on before
    // `numel` and `reshape` read the data.
    if (instance_of(gathered, get_attr(fc, "AsyncCollectiveTensor"))) get_attr(gathered, "wait")();
    // The number of ranks comes from the sizes, not from a parameter. For example, local shape (2,
    // 1024, 64) with dim -2 is moved to (1024, 2, 64) with 131072 elements. Gathered over 4 ranks
    // this gives 524288 elements, so the factor is 4. The result is reshaped to (4096, 2, 64) and
    // moved back to (2, 4096, 64).
    long long factor = to_ll(get_attr(gathered, "numel")()) / to_ll(local_count);
    shape[0] = nb::int_(to_ll(shape[0]) * factor);
    object joined = get_attr(gathered, "reshape")(shape);
    return get_attr(joined, "transpose")(0, dim);
}

// Gathers a sequence-sharded output along -2, the sequence axis of a (batch, sequence, channels)
// tensor, over the default group. It goes through the module's registered `sync_tensor`.
object join(Call& c, handle tensor) { return c.g("sync_tensor")(tensor, -2, nb::none()); }

// ---------------------------------------------------------------- shared-seed pipeline call

object wrap_pipeline_call(Call& c) {
    handle model = c["model"];
    long long world_size = to_ll(as_int(c["world_size"], "world_size"));
    // The bound `__call__` read at install time is the one every replaced call forwards to.
    object saved = get_attr(model, "__call__");
    // These positional parameter names let `call_argument` find a `generator` that is passed by
    // position.
    nb::list names = call_positional_names(model);
    object replacement = make_function(
        "__call__", "wrap_pipeline_call.<locals>.__call__", "*args, **kwargs",
        [saved, names, world_size](Call& call) -> object {
            WrapperScope scope(saved, "ring_attn");
            nb::dict kwargs = nb::dict(call.varkw());
            object torch = call.g("torch");
            object rank;
            // The `rank` keyword is removed before the pipeline sees it. Without it, the rank
            // comes from `dist.get_rank()`.
            if (contains(kwargs, KIT_ID("rank"))) {
                rank = kwargs["rank"];
                PyDict_DelItem(kwargs.ptr(), KIT_ID("rank").ptr());
            } else {
                rank = get_attr(call.g("dist"), "get_rank")();
            }
            // A generator the call gives, by keyword or by position, is the caller's seed.
            if (!call_argument(names, call.varargs(), kwargs, KIT_ID("generator")).is_valid()) {
                // The device index is taken to be this process's rank.
                object device = nb::str(cat("cuda:", rank).c_str());
                object int64 = get_attr(torch, "int64");
                object info = get_attr(torch, "iinfo")(int64);
                nb::list size;
                size.append(1);
                // Each rank draws one int64 in [0, max) on its own GPU. Only rank 0's draw is used
                // afterwards.
                object draw = get_attr(torch, "randint")(0, get_attr(info, "max"), size, "dtype"_a = int64,
                                                         "device"_a = device);
                // The gather returns world_size values in rank order. Chunk 0 is rank 0's draw, so
                // every rank reads the same value.
                object gathered = call.g("sync_tensor")(draw, 0, nb::none());
                object first = get_item(get_attr(gathered, "chunk")(world_size, "dim"_a = 0), nb::int_(0));
                object value = get_attr(first, "item")();
                // Subtracting `iinfo(int64).min`, which is -2**63, gives a non-negative Python
                // int. For example, a draw of 5 becomes 5 + 2**63.
                object seed = steal(PyNumber_Subtract(value.ptr(), get_attr(info, "min").ptr()));
                object generator = get_attr(torch, "Generator")("device"_a = device);
                get_attr(generator, "manual_seed")(seed);
                kwargs["generator"] = generator;
            }
            // The original positional arguments go through unchanged. Only the keywords lose
            // `rank` and may gain `generator`.
            return call_obj(saved, call.varargs(), kwargs);
        },
        module_dict());
    // The replacement is set on this instance, not on its class.
    set_attr(model, "__call__", wraps(c, saved, replacement));
    return nb::none();
}

// ---------------------------------------------------------------- Flux

object wrap_flux2d_transformer_forward(Call& c) {
    handle model = c["model"];
    long long world_size = to_ll(as_int(c["world_size"], "world_size"));
    long long rank = to_ll(as_int(c["rank"], "rank"));
    object klast_config = nb::borrow(c["klast_config"]);
    object mesh = nb::borrow(c["mesh"]);
    // When a `skip_hook` is given, `inner_forward` is bound to it instead of to the transformer
    // (see below).
    handle skip_hook = c["skip_hook"];
    // The original forward is read before the replacement overwrites the `forward` attribute.
    object saved = get_attr(model, "forward");

    object forward = make_function(
        "forward", "wrap_flux2d_transformer_forward.<locals>.forward",
        "self, hidden_states, encoder_hidden_states=None, img_ids=None, txt_ids=None, *args, **kwargs",
        [world_size, rank, klast_config, mesh](Call& call) -> object {
            handle self = call.self();
            struct Cut {
                const char* name;
                long long dim;
            };
            // The two hidden-state tensors carry a batch axis, so their sequence axis is 1. The id
            // tensors have none, so theirs is 0. Arguments that are `None` are neither checked nor
            // cut.
            const Cut cuts[] = {{"hidden_states", 1}, {"encoder_hidden_states", 1}, {"img_ids", 0}, {"txt_ids", 0}};
            // Every length is checked before anything is cut.
            for (const Cut& cut : cuts)
                if (!is_none(call[cut.name])) check_divisible(call[cut.name], cut.name, cut.dim, world_size);
            object shards[4];
            for (int i = 0; i < 4; ++i) {
                handle value = call[cuts[i].name];
                shards[i] = is_none(value) ? object(nb::none()) : shard(value, cuts[i].dim, world_size, rank);
            }
            // The call is rebuilt in this order: the hidden-state shard, the encoder shard, then
            // the extra positionals. The id shards follow as keywords, along with the caller's
            // remaining keywords.
            object args = prepend(shards[0], prepend(shards[1], call.varargs()));
            nb::dict kwargs;
            kwargs["img_ids"] = shards[2];
            kwargs["txt_ids"] = shards[3];
            for (auto item : call.varkw()) kwargs[item.first] = item.second;
            // A fresh context is created on every call. The attention inside `inner_forward` runs
            // within it.
            object ctx = call.g("RingDistributedContext")(mesh, klast_config);
            object result = with(ctx, [&](handle) { return call_obj(get_attr(self, "inner_forward"), args, kwargs); });
            // Only the first output, the sequence-sharded sample, is gathered. Everything after it
            // is passed on unchanged.
            object joined = join(call, get_item(result, nb::int_(0)));
            // `result[1:]` becomes a tuple, and the gathered sample is put in front of it. The
            // return value is therefore always a tuple.
            object rest = get_item(result, steal(PySlice_New(nb::int_(1).ptr(), Py_None, Py_None)));
            return prepend(joined, steal(PySequence_Tuple(rest.ptr())));
        },
        module_dict());
    // Bound to the transformer, so `self.inner_forward` resolves on it.
    set_attr(model, "forward", bind(c, wraps(c, saved, forward), model));
    handle target = is_none(skip_hook) ? model : skip_hook;
    object getter = get_attr(saved, "__get__", nb::none());
    // If the saved forward offers `__get__`, it is rebound to `target`. Otherwise it is stored as
    // it is.
    set_attr(model, "inner_forward", is_none(getter) ? saved : getter(target));
    return nb::none();
}

// ---------------------------------------------------------------- Wan

// Wan's rotary embedding: one tensor cut along -2, or (as diffusers gives it
// now) a (cos, sin) pair of (1, sequence, 1, dim) tensors, each cut along the
// sequence.
object cut_rotary(handle rotary, long long world_size, long long rank, bool check_only) {
    // A tuple or list is checked and cut part by part along 1. A single tensor uses -2. With
    // `check_only`, nothing is cut and `None` is returned.
    if (PyTuple_Check(rotary.ptr()) || PyList_Check(rotary.ptr())) {
        nb::list parts;
        for (handle part : rotary) {
            if (check_only) check_divisible(part, "rotary_emb", 1, world_size);
            else parts.append(shard(part, 1, world_size, rank));
        }
        return check_only ? object(nb::none()) : steal(PySequence_Tuple(parts.ptr()));
    }
    if (check_only) {
        check_divisible(rotary, "rotary_emb", -2, world_size);
        return nb::none();
    }
    return shard(rotary, -2, world_size, rank);
}

object wrap_wan3d_transformer_forward(Call& c) {
    handle model = c["model"];
    long long world_size = to_ll(as_int(c["world_size"], "world_size"));
    long long rank = to_ll(as_int(c["rank"], "rank"));
    object klast_config = nb::borrow(c["klast_config"]);
    object mesh = nb::borrow(c["mesh"]);
    object blocks = get_attr(model, "blocks");
    // Every block receives the total count and its own index as defaults. Each closure therefore
    // knows whether it is the first block or the last.
    Py_ssize_t count = length(blocks);
    Py_ssize_t index = 0;
    for (handle block : blocks) {
        object saved = get_attr(block, "forward");
        object forward = make_function(
            "block_forward", "wrap_wan3d_transformer_forward.<locals>.block_forward",
            "self, hidden_states, encoder_hidden_states, temb, rotary_emb, _block_ref=_block_ref, "
            "_original_forward=_original_forward, _layer_id=_layer_id, _num_layers=_num_layers",
            [world_size, rank, klast_config, mesh](Call& call) -> object {
                long long layer_id = to_ll(call["_layer_id"]);
                long long num_layers = to_ll(call["_num_layers"]);
                object hidden_states = nb::borrow(call["hidden_states"]);
                handle rotary = call["rotary_emb"];
                // Only block 0 checks and cuts `hidden_states`. Later blocks receive the shard
                // that the block before them returned. For example, with 4 blocks on 2 ranks and
                // 8192 tokens, block 0 cuts to 4096, blocks 1 and 2 work on 4096, and block 3's
                // output is gathered back to 8192.
                if (layer_id == 0) check_divisible(hidden_states, "hidden_states", -2, world_size);
                // The rotary embedding, unlike `hidden_states`, is checked and then cut in every
                // block. The check runs first so nothing is cut before a refusal.
                cut_rotary(rotary, world_size, rank, true);
                if (layer_id == 0) hidden_states = shard(hidden_states, -2, world_size, rank);
                object rotary_shard = cut_rotary(rotary, world_size, rank, false);
                // A `compiled_forward` found on the block takes precedence over the saved
                // original.
                object chosen = get_attr(call.self(), "compiled_forward", nb::none());
                if (is_none(chosen)) chosen = nb::borrow(call["_original_forward"]);
                object ctx = call.g("RingDistributedContext")(mesh, klast_config);
                object out = with(ctx, [&](handle) {
                    return chosen(hidden_states, call["encoder_hidden_states"], call["temb"], rotary_shard);
                });
                // With a single block, block 0 both cuts and gathers.
                if (layer_id == num_layers - 1) out = join(call, out);
                return out;
            },
            module_dict(), nullptr,
            {{"_block_ref", nb::borrow(block)},
             {"_original_forward", saved},
             {"_layer_id", nb::int_(index)},
             {"_num_layers", nb::int_(count)}});
        // The original stays reachable on the block as `original_forward`.
        set_attr(block, "original_forward", saved);
        set_attr(block, "forward", bind(c, wraps(c, saved, forward), block));
        ++index;
    }
    return nb::none();
}

// ---------------------------------------------------------------- RingAttn

object get_hyperparameters(Call& c) {
    nb::list out;
    // `rotate_method` choices are names of `_RotateMethod` members. `apply` looks them up by name.
    out.append(c.g("Boolean")("convert_to_f32", "default"_a = true, "meta"_a = desc(kConvertDesc)));
    out.append(c.g("CategoricalHyperparameter")("rotate_method", "default_value"_a = "ALL_TO_ALL",
                                                "meta"_a = desc(kRotateDesc),
                                                "choices"_a = str_list({"ALL_TO_ALL", "ALL_GATHER"})));
    return out;
}

// The visible GPU count serves as the world size and the mesh size, so one rank per device is
// assumed.
long long device_count(Call& c) {
    return to_ll(get_attr(get_attr(c.g("torch"), "cuda"), "device_count")());
}

object model_check_fn(Call& c) {
    // Having fewer than 2 GPUs raises an error instead of returning False.
    if (device_count(c) < 2) raise(PyExc_ValueError, "RingDistributer requires at least 2 GPUs");
    object transformer = get_attr(c["model"], "transformer", nb::none());
    // A model without a `transformer` attribute is refused with False.
    if (is_none(transformer)) return nb::bool_(false);
    bool ok = instance_of(transformer, c.g("FluxTransformer2DModel")) ||
              instance_of(transformer, c.g("WanTransformer3DModel"));
    return nb::bool_(ok);
}

// The mesh and the rank come from the default process group, which the
// distributed server's workers join before they klast their copy.
void require_process_group(Call& c) {
    if (!truthy(get_attr(c.g("dist"), "is_initialized")()))
        raise(PyExc_RuntimeError,
              "ring_attn needs an initialised default process group: it runs inside the workers of the "
              "distributed server, which join the group before applying it.");
}

// Without the group the klast fails before any algorithm changes the model.
object pre_klast_hook(Call& c) {
    require_process_group(c);
    return nb::none();
}

object apply(Call& c) {
    handle model = c["model"];
    handle klast_config = c["klast_config"];
    object dist = c.g("dist");
    // Checked again here, so `_apply` also refuses when it is reached without `pre_klast_hook`.
    require_process_group(c);
    object ring = c.g("ring_attention");
    // `_cp_options` lives on torch's module, so these settings hold for every later ring-attention
    // call in the process.
    object options = get_attr(ring, "_cp_options");
    set_attr(options, "convert_to_f32", get_item(klast_config, "convert_to_f32"));
    // Load balancing stays off, so the sequence keeps the contiguous, rank-ordered layout that
    // `shard` and `join` assume.
    set_attr(options, "enable_load_balance", nb::bool_(false));
    // The configured string, for example "ALL_TO_ALL", is looked up as an attribute of
    // `_RotateMethod`.
    object method = get_attr(get_attr(ring, "_RotateMethod"), nb::str(str_of(get_item(klast_config, "rotate_method")).c_str()));
    set_attr(options, "rotate_method", method);

    c.g("wrap_pipeline_call")(model, device_count(c));
    // A one-dimensional CUDA mesh over all devices, with its single dimension named `ring_dim`.
    object mesh = get_attr(dist, "init_device_mesh")("cuda", nb::make_tuple(device_count(c)),
                                                      "mesh_dim_names"_a = nb::make_tuple("ring_dim"));
    object rank = get_attr(dist, "get_rank")();
    long long world_size = device_count(c);
    // The wrappers receive the base configuration, not the prefix wrapper.
    object base_config = get_attr(klast_config, "_base_config");
    object transformer = get_attr(model, "transformer");
    if (instance_of(transformer, c.g("FluxTransformer2DModel"))) {
        object skip_hook = get_attr(model, "skip_hook", nb::none());
        // The positional order matches the wrappers' signature: model, world_size, klast_config,
        // rank, mesh.
        c.g("wrap_flux2d_transformer_forward")(transformer, world_size, base_config, rank, mesh,
                                               "skip_hook"_a = skip_hook);
    } else if (instance_of(transformer, c.g("WanTransformer3DModel"))) {
        c.g("wrap_wan3d_transformer_forward")(transformer, world_size, base_config, rank, mesh);
    } else {
        object cls = nb::borrow((PyObject*)Py_TYPE(transformer.ptr()));
        raise(PyExc_ValueError, cat("Unsupported transformer type: ", cls));
    }
    return nb::borrow(model);
}

// Imported only for its side effect. No packages are handed back.
object import_algorithm_packages(Call&) {
    import("torch.distributed.tensor.experimental._attention");
    return nb::dict();
}

}  // namespace

NB_MODULE(ring, m) {
    Module mod(m);
    // Stored before any function is created, because every `make_function` call reads it through
    // `module_dict`.
    g_module_dict = mod.dict().ptr();
    mod.import("functools")
        .import("types")
        .import("torch")
        .import("torch.distributed", "dist")
        .import("torch.distributed._functional_collectives", "funcol")
        .from("typing", {"Any"})
        .from("ConfigSpace", {"CategoricalHyperparameter"})
        .from("diffusers.models.transformers.transformer_flux", {"FluxTransformer2DModel"})
        .from("diffusers.models.transformers.transformer_wan", {"WanTransformer3DModel"})
        .from("velta.algorithms.base.tags", {"AlgorithmTag"})
        .from("velta.algorithms.base.velta_base", {"VeltaAlgorithmBase"})
        .from("velta.config.hyperparameters", {"Boolean"})
        .from("velta.config.klast_config", {"KlastConfigPrefixWrapper"})
        .from("velta.engine.save", {"SAVE_FUNCTIONS"})
        .from("velta_zil.algorithms.ring_attn.utils.shard_context", {"RingDistributedContext"});
    // Set to `None` first, so the attribute exists even when the import below raises
    // `ImportError`. Any other error propagates.
    mod.attr("ring_attention", nb::none());
    try {
        mod.attr("ring_attention", import("torch.distributed.tensor.experimental._attention"));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }

    // Registered on the module. `apply` and the wrappers call these by name.
    mod.def("sync_tensor", "tensor, dim, group", sync_tensor,
            "All-gather `tensor` along `dim` over `group` (None: the default process group); the result is the "
            "concatenation of every rank's tensor along `dim`, in rank order.")
        .def("wrap_pipeline_call", "model, world_size", wrap_pipeline_call,
             "Replace the pipeline's call so that it consumes the keyword `rank` and, unless a `generator` is "
             "given, draws its noise from one seed shared by all ranks.")
        .def("wrap_flux2d_transformer_forward", "model, world_size, klast_config, rank, mesh, skip_hook=None",
             wrap_flux2d_transformer_forward,
             "Make the Flux transformer run on this rank's sequence shard with ring attention and return the "
             "gathered output.")
        .def("wrap_wan3d_transformer_forward", "model, world_size, klast_config, rank, mesh",
             wrap_wan3d_transformer_forward,
             "Make the Wan transformer's blocks run on this rank's sequence shard with ring attention, cutting "
             "in the first block and gathering after the last.");

    object tag = mod.get("AlgorithmTag");
    nb::list group_tags;
    group_tags.append(get_attr(tag, "DISTRIBUTER"));
    nb::dict references;
    references["Implementation"] = "https://pytorch.org/tutorials/prototype/context_parallel.html";
    references["Paper"] = "https://arxiv.org/abs/2310.01889";
    // Names and tags may be mixed. `RESAMPLER` admits every resampler algorithm as coming before.
    nb::list before = str_list({"auto", "taylor_auto", "fp8", "fp4", "qkv_diffusers", "prompt_trim"});
    before.append(get_attr(tag, "RESAMPLER"));
    nb::list after = str_list({"torch_compile"});
    after.append(get_attr(tag, "ENHANCER"));

    object builtins = import("builtins");
    object typing = import("typing");
    object str_t = get_attr(builtins, "str"), bool_t = get_attr(builtins, "bool");
    object list_t = get_attr(builtins, "list");
    // The annotation `Iterable[Union[str, AlgorithmTag]]` describes the compatibility lists.
    object names_t = get_item(get_attr(typing, "Iterable"),
                              get_item(get_attr(typing, "Union"), nb::make_tuple(str_t, tag)));
    nb::dict annotations;
    annotations["algorithm_name"] = str_t;
    annotations["group_tags"] = get_item(list_t, tag);
    annotations["tokenizer_required"] = bool_t;
    annotations["processor_required"] = bool_t;
    annotations["runs_on"] = get_item(list_t, str_t);
    annotations["dataset_required"] = bool_t;
    annotations["compatible_before"] = names_t;
    annotations["compatible_after"] = names_t;

    // `VeltaAlgorithmBase` is the only base. Attributes and methods are collected first, and
    // `build` at the end creates the class.
    ClassDef cls(mod, "RingAttn", {mod.get("VeltaAlgorithmBase")}, kDoc);
    cls.attr("__annotations__", annotations)
        .attr("algorithm_name", nb::str("ring_attn"))
        .attr("group_tags", group_tags)
        .attr("save_fn", get_attr(mod.get("SAVE_FUNCTIONS"), "reapply"))
        .attr("references", references)
        .attr("tokenizer_required", Py_False)
        .attr("processor_required", Py_False)
        .attr("runs_on", str_list({"cuda"}))
        .attr("dataset_required", Py_False)
        .attr("compatible_before", before)
        .attr("compatible_after", after);
    cls.def("get_hyperparameters", "self", get_hyperparameters, "The hyperparameters of the ring distributer.")
        .def("model_check_fn", "self, model: Any", model_check_fn,
             "Whether the pipeline's transformer is a Flux 2-D or Wan 3-D transformer; raises ValueError with "
             "fewer than 2 GPUs.",
             {{"Any", mod.get("Any")}})
        .def("pre_klast_hook", "self, model: Any, klast_config: KlastConfigPrefixWrapper", pre_klast_hook,
             "Refuse, before any algorithm changes the model, to run outside an initialised process group.",
             {{"Any", mod.get("Any")}, {"KlastConfigPrefixWrapper", mod.get("KlastConfigPrefixWrapper")}})
        .def("_apply", "self, model: Any, klast_config: KlastConfigPrefixWrapper", apply,
             "Set torch's context-parallel options, wrap the pipeline call and the transformer forwards for "
             "sequence-parallel ring attention on the default process group, and return the pipeline.",
             {{"Any", mod.get("Any")}, {"KlastConfigPrefixWrapper", mod.get("KlastConfigPrefixWrapper")}})
        .def("import_algorithm_packages", "self", import_algorithm_packages,
             "Import torch's experimental ring-attention module; no packages to hand back.");
    cls.build();
}
