#pragma once
// The per-rendering state: variable frames, the blocks of the inheritance chain, the template
// being run. Lives on the caller's stack; the environment and templates are only read.

#include <string>
#include <string_view>
#include <vector>

#include "ast.hpp"
#include "platform/jinja/environment.hpp"

namespace platform::jinja {

struct Binding {
    std::string_view name;
    Value value;
};

// A frame's variables are vars[begin, next frame's begin). A lookup that finds nothing in a
// barrier frame goes on at frame `resume` (blocks and macros do not see the caller's loop
// variables), or only at the globals when resume is kGlobalsOnly.
struct Frame {
    std::uint32_t begin;
    std::int32_t resume;
};
constexpr std::int32_t kNoBarrier = -1;
constexpr std::int32_t kGlobalsOnly = -2;

struct BlockEntry {
    std::string_view name;
    const BlockNode* node;
    const Template* tmpl;
};

struct RenderState {
    RenderState(const Environment& e, const Value& c) : env(e), context(c) {}

    const Environment& env;
    const Value& context;
    const Template* current = nullptr;
    std::vector<Binding> vars;
    std::vector<Frame> frames;
    std::vector<BlockEntry> blocks;
    std::size_t blocks_base = 0;      // blocks of the chain being rendered start here
    std::int32_t root_frame = 0;      // top-level variables of the chain being rendered
    std::int32_t block_entry = -1;    // the block being rendered, for super()
    const Template* parent = nullptr; // set by `extends` while the child runs
    const Value* filter_subject = nullptr;
    int depth = 0;
};

// Runs a template with its extends chain into out.
std::expected<void, Error> run_template(RenderState& state, const Template& tmpl, std::string& out);
std::expected<void, Error> render_block_entry(RenderState& state, std::size_t entry, std::string& out);

}  // namespace platform::jinja
