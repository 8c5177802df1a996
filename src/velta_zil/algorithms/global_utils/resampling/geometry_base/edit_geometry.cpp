// FluxKontextHelper: the resampler's view of the Flux Kontext image-editing
// pipeline. Its backbone takes one token sequence, the generated image's
// packed tokens followed by the reference image's, with position ids whose
// channel 0 tells the parts apart (0 generated, 1 reference). The adapter
// keeps both parts at the resolution of the current stage: the target and
// reference sizes come from the pipeline's own ids at step 0, the reduced
// reference is prepared again from the caller's image, and at every change of
// stage the reference is resized from its full-resolution tokens.
//
// Without a reference image (none given, or None) the call runs as text to
// image and the sequence holds the generated tokens only.
#include "geometry_ops.hpp"

using namespace kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Spatial scaling factor handed to init_base: pixels per packed token along each axis. It is fixed
// here, not derived from the pipeline's VAE factor as in FluxHelper. extent multiplies token
// positions by it, and scale divides the reference size by it, e.g. 768 // 16 = 48 token rows.
constexpr long kSpatial = 16;
// The VAE factor the pipeline's unpacking is told.
constexpr long kVaeFactor = 8;

// Attributes cleared at the start of every call. Clearing image_h matters most: stage_tokens
// reports a reference part whenever it is set, and read_call_size leaves it untouched in
// text-to-image calls, so a value from an earlier edit call would otherwise survive.
const char* const kPerCall[] = {"latent_model_input", "latent_ids",     "image_latent",  "scaled_image_latent",
                                "image_h",            "image_w",        "image_latent_h", "image_latent_w"};

// Creates the per-call attributes as None, so lookups before the first call find them. It does not
// create image or text_to_image; only reset sets those. reset must therefore run before
// generate_first_latent, overwrite_kwargs or scale, which all read text_to_image.
object init(Call& c) {
    handle self = c.self();
    geo::init_base(c, geo::num(kSpatial));
    for (const char* name : {"image_latent", "scaled_image_latent", "latent_model_input", "image_h", "image_w",
                             "image_latent_h", "image_latent_w", "latent_ids"})
        set_attr(self, name, nb::none());
    return nb::none();
}

object reset(Call& c) {
    handle self = c.self();
    nb::tuple args = c.varargs();
    nb::dict kwargs = c.varkw();
    // The base reset runs first and records height, width, step count and generator from the
    // keywords; h and w are later overwritten by read_call_size with the size the pipeline's own
    // ids show.
    call_obj(c.super_attr(KIT_ID("reset")), args, kwargs);
    // The reference is the pipeline call's first parameter, so it may come by
    // position as well as by keyword.
    handle image = PyTuple_GET_SIZE(args.ptr()) > 0 ? handle(PyTuple_GET_ITEM(args.ptr(), 0))
                                                     : kwarg(kwargs, KIT_ID("image"));
    // A missing image and an explicit None both end as None, and both make the call text to image.
    object value = image.is_valid() ? nb::borrow(image) : nb::none();
    set_attr(self, "image", value);
    set_attr(self, "text_to_image", nb::bool_(is_none(value)));
    for (const char* name : kPerCall) set_attr(self, name, nb::none());
    return nb::none();
}

// ---------------------------------------------------------------- shapes

object get_image_latent_shape(Call& c) {
    object s = as_float(c["scale_factor"], "scale_factor");
    return geo::packed_grid(c.self(), s, "image_h", "image_w");
}

// ---------------------------------------------------------------- position ids

// ids[:, 0] == part: which rows belong to the generated (0) or reference (1) part.
object part_mask(handle ids, long part) {
    // The comparison yields a boolean row mask; indexing ids or hidden_states with it keeps the
    // rows of one part in their original order.
    object column = geo::item(ids, nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 0));
    return steal(PyObject_RichCompare(column.ptr(), geo::num(part).ptr(), Py_EQ));
}

// int((largest value of channel `ch` among `ids` + 1) * sf): a part's pixel size.
object extent(handle ids, long ch, handle sf) {
    // Assumes a part's positions start at 0 and are contiguous, so the largest position plus one
    // is its token count. Example: a largest channel-1 value of 63 with sf 16 gives int(64 * 16) =
    // 1024 pixels.
    object column = geo::item(ids, nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), ch));
    return geo::to_int(geo::mul(geo::add(geo::attr(column, "max")(), geo::num(1)), sf));
}

// ids[:, 0] = value
void mark_part(handle ids, long value) {
    // _make_image_ids fills channel 0 with its bs argument. This overwrites it in place with the
    // part number, so rebuilt ids carry the same 0/1 split as the pipeline's own. A failed
    // assignment surfaces as the Python error.
    object key = nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 0);
    if (PyObject_SetItem(ids.ptr(), key.ptr(), geo::num(value).ptr()) != 0) rethrow();
}

// ---------------------------------------------------------------- the operations

// The target and reference sizes, read from the pipeline's own token positions.
object read_call_size(Call& c) {
    handle self = c.self();
    // Both parts' sizes come from the ids the pipeline built for its first backbone call,
    // replacing the height and width reset took from the keywords.
    object img_ids = geo::attr(c["kwargs"], "get")("img_ids", nb::none());
    object sf = geo::attr(self, "spatial_scaling_factor");
    object generated = geo::item(img_ids, part_mask(img_ids, 0));
    // Channel 1 holds the token row and channel 2 the token column, so h comes from rows and w
    // from columns.
    set_attr(self, "h", extent(generated, 1, sf));
    set_attr(self, "w", extent(generated, 2, sf));
    // Only edit calls get a reference size; in text to image, image_h stays None, which
    // stage_tokens checks to leave the reference part out.
    if (!truthy(geo::attr(self, "text_to_image"))) {
        object ref_ids = geo::item(img_ids, part_mask(img_ids, 1));
        set_attr(self, "image_h", extent(ref_ids, 1, sf));
        set_attr(self, "image_w", extent(ref_ids, 2, sf));
    }
    return nb::none();
}

// _stage_tokens: the generated image's grid, and the reference's once its size is known.
object stage_tokens(Call& c) {
    handle self = c.self();
    object s = as_float(c["scale_factor"], "scale_factor");
    object parts = c.super_attr(KIT_ID("_stage_tokens"))(s);
    // The reference part is added only once read_call_size has set image_h. Before the first
    // backbone call of an edit call, and always in text to image, only the base's output part is
    // reported.
    if (!is_none(geo::attr(self, "image_h")))
        parts[nb::str("reference image")] = call_method(KIT_ID("_get_image_latent_shape"), {self, s});
    return parts;
}

// Builds the stage-s start sequence. _read_call_size must run first, because
// _get_image_latent_shape and _get_image_shape read the image_h/image_w and h/w it sets.
object generate_first_latent(Call& c) {
    handle self = c.self();
    object s = as_float(c["scale_factor"], "scale_factor");
    handle kwargs = c["kwargs"];
    object get = geo::attr(kwargs, "get");
    object sf = geo::attr(self, "spatial_scaling_factor");
    object pipe = geo::attr(self, "pipe");
    call_method(KIT_ID("_read_call_size"), {self, kwargs});

    object reference = nb::none();
    bool text_to_image = truthy(geo::attr(self, "text_to_image"));
    if (!text_to_image) {
        object img_ids = get("img_ids", nb::none());
        object ref_mask = part_mask(img_ids, 1);
        object hidden = get("hidden_states", nb::none());
        // hidden[:, ref_mask] holds the reference's full-resolution tokens as the pipeline
        // prepared them; scale resizes every later stage's reference from this copy.
        set_attr(self, "image_latent",
                 geo::item(hidden, nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), ref_mask)));
        auto [ref_rows, ref_cols] = unpack_pair(call_method(KIT_ID("_get_image_latent_shape"), {self, s}));
        set_attr(self, "image_latent_h", ref_rows);
        set_attr(self, "image_latent_w", ref_cols);
        // Pixel size of the reduced reference is the token grid times sf, e.g. a 24 x 32 grid with
        // sf 16 gives 384 x 512 pixels.
        object ref_h = geo::to_int(geo::mul(ref_rows, sf));
        object ref_w = geo::to_int(geo::mul(ref_cols, sf));
        // The reduced reference is prepared anew from the caller's image.
        object processor = geo::attr(pipe, "image_processor");
        // The caller's image is resized and preprocessed to that pixel size and passed to
        // prepare_latents as its reference argument.
        reference = geo::attr(processor, "resize")(geo::attr(self, "image"), ref_h, ref_w);
        reference = geo::attr(processor, "preprocess")(reference, ref_h, ref_w);
    }

    auto [height, width] = unpack_pair(call_method(KIT_ID("_get_image_shape"), {self, s}));
    // Latent channels are the transformer's in_channels divided by the four VAE cells packed into
    // a token, e.g. 64 // 4 = 16.
    object channels = geo::fdiv(geo::attr(geo::attr(geo::attr(pipe, "transformer"), "config"), "in_channels"), geo::num(4));
    object dtype = geo::attr(get_item(kwargs, "encoder_hidden_states"), "dtype");
    // One start latent per image of the call.
    object batch = geo::call_batch(kwargs, false);
    object prepared = geo::attr(pipe, "prepare_latents")(reference, batch, channels, height, width, dtype,
                                                         geo::attr(pipe, "_execution_device"), c["generator"],
                                                         nb::none());
    // prepare_latents must return exactly four items, and the messages match Python's own
    // unpacking errors. Only the first two are used.
    object items = steal(PySequence_Tuple(prepared.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    if (n != 4)
        raise(PyExc_ValueError, n < 4 ? cat("not enough values to unpack (expected 4, got ", (long long)n, ")")
                                      : std::string("too many values to unpack (expected 4)"));
    object latent = nb::borrow(PyTuple_GET_ITEM(items.ptr(), 0));
    object image_latent = nb::borrow(PyTuple_GET_ITEM(items.ptr(), 1));
    set_attr(self, "latent", latent);
    // Token order along dim 1 is generated first, reference second. overwrite_kwargs builds ids in
    // the same order, and extract_noise_pred keeps only the leading generated tokens, so all three
    // must agree.
    if (text_to_image) {
        set_attr(self, "latent_model_input", latent);
    } else {
        nb::list parts;
        parts.append(latent);
        parts.append(image_latent);
        set_attr(self, "latent_model_input", geo::attr(c.g("torch"), "cat")(parts, "dim"_a = 1));
        // scaled_image_latent holds the current stage's reference tokens; overwrite_kwargs appends
        // them at every step after 0, and scale replaces them at each change of stage.
        set_attr(self, "scaled_image_latent", image_latent);
    }
    return nb::none();
}

object overwrite_kwargs(Call& c) {
    handle self = c.self();
    object step = as_int(c["step"], "step");
    object s = as_float(c["scale_factor"], "scale_factor");
    object kwargs = as_dict(c["kwargs"], "kwargs");
    object hidden_states = get_item(kwargs, "hidden_states");
    // The generated token grid at stage s, used both to cut the generated tokens out and to build
    // their ids.
    auto [rows, cols] = unpack_pair(call_method(KIT_ID("_get_latent_shape"), {self, s}));
    bool text_to_image = truthy(geo::attr(self, "text_to_image"));
    object torch = c.g("torch");

    // At step 0 the pipeline's own sequence is still at full resolution, so it is replaced by the
    // stage-sized one made by generate_first_latent.
    if (to_ll(step) == 0) {
        kwargs[KIT_ID("hidden_states")] = geo::attr(self, "latent_model_input");
    } else {
        // The generated tokens at the stage's grid; whatever the pipeline put
        // after them is replaced by the reference of this stage.
        object latent = geo::leading(hidden_states, {geo::mul(rows, cols)});
        set_attr(self, "latent", latent);
        if (text_to_image) {
            kwargs[KIT_ID("hidden_states")] = latent;
        } else {
            nb::list parts;
            parts.append(latent);
            parts.append(geo::attr(self, "scaled_image_latent"));
            kwargs[KIT_ID("hidden_states")] = geo::attr(torch, "cat")(parts, "dim"_a = 1);
        }
    }

    object device = geo::attr(hidden_states, "device");
    object make_ids = geo::attr(self, "_make_image_ids");
    object latent_ids = make_ids(rows, cols, "device"_a = device);
    mark_part(latent_ids, 0);
    if (text_to_image) {
        kwargs[KIT_ID("img_ids")] = latent_ids;
    } else {
        // Reference ids use image_latent_h/w, which scale updates at each change of stage, so
        // their row count equals the reference token count. Concatenating along dim 0 gives one id
        // row per token in sequence order.
        object image_ids =
            make_ids(geo::attr(self, "image_latent_h"), geo::attr(self, "image_latent_w"), "device"_a = device);
        mark_part(image_ids, 1);
        nb::list parts;
        parts.append(latent_ids);
        parts.append(image_ids);
        kwargs[KIT_ID("img_ids")] = geo::attr(torch, "cat")(parts, "dim"_a = 0);
    }

    kwargs[KIT_ID("timestep")] = geo::packed_timestep(self, step, hidden_states);
    return kwargs;
}

// Resizes the generated latent from stage s to s_next and, for edit calls, replaces the stored
// reference with one on the s_next grid.
object scale(Call& c) {
    handle self = c.self();
    handle latent = c["latent"];
    object s = as_float(c["scale_factor"], "scale_factor");
    object s_next = as_float(c["scale_factor_next"], "scale_factor_next");
    object pipe = geo::attr(self, "pipe");
    object sf = geo::attr(self, "spatial_scaling_factor");
    object channels = geo::to_int(sf);
    object mode = geo::attr(self, "sampling_mode");
    object interpolate = c.g("interpolate");

    if (!truthy(geo::attr(self, "text_to_image"))) {
        object image_latent = geo::attr(self, "image_latent");
        // At scale 1.0 the full-resolution reference tokens are reused as they are, and the grid
        // is the image size over sf, e.g. 768 // 16 = 48 rows.
        if (to_double(s_next) == 1.0) {
            set_attr(self, "scaled_image_latent", image_latent);
            set_attr(self, "image_latent_h", geo::fdiv(geo::attr(self, "image_h"), sf));
            set_attr(self, "image_latent_w", geo::fdiv(geo::attr(self, "image_w"), sf));
        } else {
            // Always from the full-resolution reference, never the previous stage's.
            auto [ref_rows, ref_cols] = unpack_pair(call_method(KIT_ID("_get_image_latent_shape"), {self, s_next}));
            // Each token packs 2 x 2 VAE cells, so the grid is doubled: a 24 x 32 token grid is
            // interpolated to 48 x 64 cells and packs back to 24 x 32 tokens.
            object rows2 = geo::mul(ref_rows, geo::num(2));
            object cols2 = geo::mul(ref_cols, geo::num(2));
            // Unpacked at the full image_h/image_w, since image_latent is the full-resolution
            // reference.
            object grid = geo::attr(pipe, "_unpack_latents")(image_latent, geo::attr(self, "image_h"),
                                                             geo::attr(self, "image_w"), kVaeFactor);
            grid = interpolate(grid, "size"_a = nb::make_tuple(rows2, cols2), "mode"_a = mode);
            set_attr(self, "scaled_image_latent",
                     geo::attr(pipe, "_pack_latents")(grid, geo::dim(image_latent, 0), channels, rows2, cols2));
            set_attr(self, "image_latent_h", ref_rows);
            set_attr(self, "image_latent_w", ref_cols);
        }
    }

    // The generated latent is unpacked at stage s's pixel size, the size its tokens currently
    // have, not at the target size.
    auto [height, width] = unpack_pair(call_method(KIT_ID("_get_image_shape"), {self, s}));
    auto [rows_next, cols_next] = unpack_pair(call_method(KIT_ID("_get_latent_shape"), {self, s_next}));
    // Example: a next grid of 64 x 64 tokens becomes 128 x 128 cells, and packing returns 4096
    // tokens.
    object rows2 = geo::mul(rows_next, geo::num(2));
    object cols2 = geo::mul(cols_next, geo::num(2));
    object bs = geo::dim(latent, 0);
    object grid = geo::attr(pipe, "_unpack_latents")(latent, height, width, kVaeFactor);
    grid = interpolate(grid, "size"_a = nb::make_tuple(rows2, cols2), "mode"_a = mode, "align_corners"_a = false);
    return geo::attr(pipe, "_pack_latents")(grid, bs, channels, rows2, cols2);
}

object extract_noise_pred(Call& c) {
    // scale_factor is only type-checked.
    as_float(c["scale_factor"], "scale_factor");
    // The predictions for the reference tokens follow those for the generated ones.
    return geo::leading(c["backbone_output"], {geo::dim(c["latent"], 1)});
}

}  // namespace

NB_MODULE(edit_geometry, m) {
    Module mod(m);
    mod.import("numpy", "np")
        .import("torch")
        .from("diffusers", {"FlowMatchEulerDiscreteScheduler"})
        .from("torch.nn.functional", {"interpolate"})
        .from("velta_zil.algorithms.global_utils.resampling.geometry_base.geometry_base", {"PipelineHelper"});

    ClassDef cls(mod, "FluxKontextHelper", {mod.get("PipelineHelper")},
                 "Pipeline adapter for the Flux Kontext image-editing pipeline: generated and reference tokens in "
                 "one sequence, both kept at the resolution of the current stage.");
    cls.def("__init__", "self, pipe, sampling_mode, valid_sampling_modes", init)
        .def("reset", "self, *args, **kwargs", reset,
             "Record the call's size and step count and its reference image (the first positional argument, else "
             "the keyword `image`; text to image without one), and clear the previous call's state.")
        .def("_read_call_size", "self, kwargs", read_call_size,
             "Take the target and reference sizes from the position ids of the first backbone call.")
        .def("_stage_tokens", "self, scale_factor", stage_tokens,
             "Token rows and columns of the generated image and of the reference at a stage.")
        .def("generate_first_latent", "self, scale_factor, generator, kwargs", generate_first_latent,
             "Read the target and reference sizes from the pipeline's ids, prepare the reduced reference and "
             "draw the start latent at the size of `scale_factor`.")
        .def("overwrite_kwargs", "self, step, scale_factor, kwargs", overwrite_kwargs,
             "Hand the backbone the stage's generated and reference tokens, their ids and the scheduler's "
             "timestep (in thousandths).")
        .def("scale", "self, latent, scale_factor, scale_factor_next", scale,
             "Resize the generated latent, and the reference, to the grids of `scale_factor_next`.")
        .def("change_scheduler_timesteps", "self, scale_factor", geo::flow_timesteps,
             "Reset a flow-matching scheduler's timesteps for the generated token count of the stage.")
        .def("extract_noise_pred", "self, backbone_output, latent, scale_factor", extract_noise_pred,
             "The prediction for the generated tokens only.")
        .def("_get_image_shape", "self, scale_factor", geo::packed_image_shape,
             "Pixel height and width of the generated image at a stage, floored to whole tokens.")
        .def("_get_latent_shape", "self, scale_factor", geo::packed_latent_shape,
             "Token rows and columns of the generated image at a stage.")
        .def("_get_image_latent_shape", "self, scale_factor", get_image_latent_shape,
             "Token rows and columns of the reference at a stage.")
        .def("_calculate_shift", "self, seq_len", geo::token_shift,
             "The flow-matching shift for a token count, linear between the configured ends.")
        .def_static("_make_image_ids", "h, w, bs=1, device='cuda:0'", geo::image_ids,
                    "Position ids (bs, row, column) of an h x w token grid, as bfloat16.");
    cls.build();
}
