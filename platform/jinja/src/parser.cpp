/*
 * Turns template source into a tree of nodes by recursive descent. parse_template normalizes and
 * tokenizes the text, then a Parser walks the tokens with one shared position. parse_body collects
 * text, output and statements, and each statement with a body calls it again with the words that
 * may end that body. Expressions go down a ladder of methods from the loosest operator to the
 * tightest, so the call order is the precedence. The first error is returned through all callers
 * and ends the parse.
 */
#include "parser.hpp"

#include <charconv>
#include <cstdlib>
#include <initializer_list>

#include "lexer.hpp"

namespace platform::jinja {

namespace {

template <class T>
using Result = std::expected<T, Error>;

// Unwraps a Result into a new variable `var`, or returns its error from the enclosing function,
// which must itself return a std::expected with an Error. It expands to several statements and
// also declares `var_result`, so it needs a braced scope and a name not yet used there.
#define TRY(var, expr)                                  \
    auto var##_result = (expr);                         \
    if (!var##_result) return std::unexpected(var##_result.error()); \
    auto var = std::move(*var##_result)

// Holds the tokens, the position and the template being filled. The token list must not be empty
// and must end in an Eof token: the position never moves past the last token, and parse_body needs
// Eof to stop. The template is held by reference, so it must outlive the parser and have its name
// set for error messages.
class Parser {
public:
    Parser(std::vector<Token> tokens, Template& tmpl) : tokens_(std::move(tokens)), tmpl_(tmpl) {}

    Result<Body> parse_all() {
        Body body;
        std::string_view stop;
        if (auto r = parse_body(body, {}, stop); !r) return std::unexpected(r.error());
        return body;
    }

private:
    // Looking past the end gives the last token again, so lookahead by one or more needs no length
    // check in the callers.
    const Token& peek(std::size_t ahead = 0) const {
        std::size_t i = pos_ + ahead;
        return tokens_[i < tokens_.size() ? i : tokens_.size() - 1];
    }
    // Hands out a reference into `tokens_`. It stays valid while parsing goes on because the
    // vector is not changed after construction; callers such as parse_math1 still read it after
    // parsing a whole operand.
    const Token& next() {
        const Token& t = tokens_[pos_];
        if (pos_ + 1 < tokens_.size()) ++pos_;
        return t;
    }
    bool at_op(std::string_view op) const { return peek().type == TokenType::Operator && peek().text == op; }
    bool at_name(std::string_view name) const { return peek().type == TokenType::Name && peek().text == name; }
    bool skip_op(std::string_view op) {
        if (!at_op(op)) return false;
        next();
        return true;
    }
    bool skip_name(std::string_view name) {
        if (!at_name(name)) return false;
        next();
        return true;
    }

    // Without a line the error is placed at the next unread token. Callers pass a line when that
    // token may already be beyond the statement at fault.
    Error error(std::string message, std::size_t line = 0) const {
        return Error{ErrorKind::Syntax, std::move(message), tmpl_.name, line ? line : peek().line};
    }
    std::string describe(const Token& t) const {
        switch (t.type) {
            case TokenType::Eof: return "end of template";
            case TokenType::BlockEnd: return "end of statement block";
            case TokenType::VariableEnd: return "end of print statement";
            case TokenType::String: return "string";
            default: return "'" + t.text + "'";
        }
    }
    Result<void> expect_op(std::string_view op) {
        if (skip_op(op)) return {};
        return std::unexpected(error("expected '" + std::string(op) + "', got " + describe(peek())));
    }
    Result<std::string> expect_name() {
        if (peek().type != TokenType::Name) return std::unexpected(error("expected a name, got " + describe(peek())));
        return next().text;
    }
    Result<void> expect_block_end() {
        if (peek().type == TokenType::BlockEnd) {
            next();
            return {};
        }
        return std::unexpected(error("expected end of statement block, got " + describe(peek())));
    }

    // Parses nodes until one of the `stops` statements (its name is left in `stopped_at`, and
    // the token after the name is next) or, with no stops, the end of the template.
    Result<void> parse_body(Body& body, std::initializer_list<std::string_view> stops, std::string_view& stopped_at) {
        // One node per turn. Text is taken whole, while a tag is opened here and its first word
        // decides what happens next.
        while (true) {
            const Token& t = peek();
            switch (t.type) {
                case TokenType::Eof:
                    // With no stops this is the top level, where the end of the tokens is the
                    // normal way out. Inside a statement it means that the closing tag is absent,
                    // and the message names the first stop: an open `if` reports 'elif'.
                    if (stops.size() == 0) return {};
                    return std::unexpected(error("unexpected end of template, expected '" + std::string(*stops.begin()) + "'"));
                case TokenType::Data:
                    body.push_back(std::make_unique<DataNode>(t.text, t.line));
                    next();
                    break;
                case TokenType::VariableBegin: {
                    std::size_t line = t.line;
                    next();
                    TRY(expr, parse_expression());
                    if (peek().type != TokenType::VariableEnd)
                        return std::unexpected(error("expected end of print statement, got " + describe(peek())));
                    next();
                    body.push_back(std::make_unique<OutputNode>(std::move(expr), line));
                    break;
                }
                case TokenType::BlockBegin: {
                    next();
                    if (peek().type != TokenType::Name) return std::unexpected(error("expected a statement name"));
                    const std::string& word = peek().text;
                    // Stops are looked up before parse_statement, so `else` or `endfor` closes the
                    // innermost open body. A closing word that does not belong there goes on to
                    // parse_statement and fails as an unknown statement. `stopped_at` can outlive
                    // the list, as the callers pass string literals.
                    for (auto stop : stops) {
                        if (word == stop) {
                            stopped_at = stop;
                            next();
                            // Returns in the middle of the closing tag. The caller has to read the
                            // rest of it, such as the condition after `elif` or the end of the
                            // block.
                            return {};
                        }
                    }
                    TRY(node, parse_statement());
                    body.push_back(std::move(node));
                    break;
                }
                default: return std::unexpected(error("unexpected " + describe(t)));
            }
        }
    }

    // Reads the statement word and hands over to the method for it; that method reads the rest of
    // the tag, any body, and the closing tag. The line of the word is passed along because the
    // position has moved on by the time nodes or errors are made.
    Result<NodePtr> parse_statement() {
        const Token& t = next();
        std::size_t line = t.line;
        const std::string& word = t.text;
        if (word == "if") return parse_if(line);
        if (word == "for") return parse_for(line);
        if (word == "set") return parse_set(line);
        if (word == "block") return parse_block(line);
        if (word == "extends") {
            auto node = std::make_unique<ExtendsNode>(line);
            TRY(parent, parse_expression());
            node->parent = std::move(parent);
            if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
            return node;
        }
        if (word == "include") return parse_include(line);
        if (word == "macro") return parse_macro(line);
        if (word == "filter") return parse_filter_block(line);
        if (word == "with") return parse_with(line);
        return std::unexpected(error("unknown statement '" + word + "'", line));
    }

    // Goes round once per condition. For `if a`, `elif b`, `else`, `endif` the branches become a
    // and b, and the last body lands in `otherwise`.
    Result<NodePtr> parse_if(std::size_t line) {
        auto node = std::make_unique<IfNode>(line);
        while (true) {
            TRY(cond, parse_expression());
            if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
            Body body;
            std::string_view stop;
            if (auto r = parse_body(body, {"elif", "else", "endif"}, stop); !r) return std::unexpected(r.error());
            node->branches.emplace_back(std::move(cond), std::move(body));
            // The next turn reads the condition straight from this tag, so the end of the block
            // must not be expected here.
            if (stop == "elif") continue;
            if (stop == "else") {
                if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
                // After `else` only `endif` ends the body, so a second `else` or a late `elif` is
                // reported as an unknown statement. This call also sets `stop` to `endif`, and the
                // tag is closed below for both paths.
                if (auto r = parse_body(node->otherwise, {"endif"}, stop); !r) return std::unexpected(r.error());
            }
            if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
            return node;
        }
    }

    // Reads what is assigned to: `a`, `a, b`, or `a.b` where attributes are allowed. An attribute
    // target is a single one and cannot be part of a list. A comma is enough to ask for unpacking,
    // so `a,` gives one name with `unpack` set.
    Result<Target> parse_target(bool allow_attribute) {
        Target target;
        TRY(first, expect_name());
        target.names.push_back(first);
        if (allow_attribute && at_op(".")) {
            next();
            TRY(attr, expect_name());
            target.attribute = attr;
            return target;
        }
        bool parens = false;
        while (at_op(",")) {
            next();
            target.unpack = true;
            // Allows a trailing comma: the list ends if no name follows, and the caller checks
            // what comes instead.
            if (peek().type != TokenType::Name) break;
            TRY(name, expect_name());
            target.names.push_back(name);
        }
        (void)parens;
        return target;
    }

    // Accepts the names with or without round brackets, as in `for (k, v) in m`. Brackets inside
    // the brackets are not accepted, because parse_target reads plain names.
    Result<Target> parse_for_target() {
        if (skip_op("(")) {
            TRY(target, parse_target(false));
            target.unpack = true;
            if (auto r = expect_op(")"); !r) return std::unexpected(r.error());
            return target;
        }
        return parse_target(false);
    }

    Result<NodePtr> parse_for(std::size_t line) {
        auto node = std::make_unique<ForNode>(line);
        TRY(target, parse_for_target());
        node->target = std::move(target);
        if (!skip_name("in")) return std::unexpected(error("expected 'in', got " + describe(peek())));
        // Conditional expressions are switched off here so that `if` is left for the loop's own
        // filter. In `for x in xs if x`, parse_expression would take `xs if x` as the iterable.
        TRY(iterable, parse_tuple_expression(/*with_condexpr=*/false));
        node->iterable = std::move(iterable);
        if (skip_name("if")) {
            TRY(cond, parse_expression());
            node->condition = std::move(cond);
        }
        if (skip_name("recursive")) return std::unexpected(error("recursive loops are not supported", line));
        if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
        // Marks the first token after the opening tag. The tokens from here to the end of the body
        // are scanned afterwards to learn whether the body uses `loop`; the `else` body lies
        // outside that range.
        std::size_t first_token = pos_;
        std::string_view stop;
        if (auto r = parse_body(node->body, {"else", "endfor"}, stop); !r) return std::unexpected(r.error());
        node->needs_loop = mentions_loop(first_token, pos_);
        if (stop == "else") {
            if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
            if (auto r = parse_body(node->otherwise, {"endfor"}, stop); !r) return std::unexpected(r.error());
        }
        if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
        return node;
    }

    // An include inside the body may read `loop` too, so it counts.
    bool mentions_loop(std::size_t from, std::size_t to) const {
        for (std::size_t i = from; i < to; ++i) {
            const Token& t = tokens_[i];
            // Looks at tokens rather than the tree, which is simple but generous: a nested loop's
            // own `loop` or an attribute such as `x.loop` counts too. The word inside a string
            // does not, as that is another token type.
            if (t.type == TokenType::Name && (t.text == "loop" || t.text == "include")) return true;
        }
        return false;
    }

    Result<NodePtr> parse_set(std::size_t line) {
        // Attributes are allowed in this target alone, which is what makes `set ns.count = 1`
        // possible. The same target serves both forms: with `=` the value follows in the tag,
        // without it the value is the body up to `endset`.
        TRY(target, parse_target(true));
        if (skip_op("=")) {
            auto node = std::make_unique<SetNode>(line);
            node->target = std::move(target);
            TRY(value, parse_tuple_expression(true));
            node->value = std::move(value);
            if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
            return node;
        }
        auto node = std::make_unique<SetBlockNode>(line);
        node->target = std::move(target);
        if (at_op("|")) {
            // The chain starts without a subject because its input, the body, has not been parsed
            // yet. In `set x | trim | upper` the filter for `trim` is the innermost and its
            // subject stays null.
            TRY(filter, parse_filter_chain(nullptr));
            node->filter = std::move(filter);
        }
        if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
        std::string_view stop;
        if (auto r = parse_body(node->body, {"endset"}, stop); !r) return std::unexpected(r.error());
        if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
        return node;
    }

    // Parses a named block and also lists it in the template, so that blocks can be found by name
    // without walking the tree. Names must be unique in the template at any depth.
    Result<NodePtr> parse_block(std::size_t line) {
        auto node = std::make_unique<BlockNode>(line);
        TRY(name, expect_name());
        node->name = name;
        for (const BlockNode* b : tmpl_.blocks)
            if (b->name == name) return std::unexpected(error("block '" + name + "' defined twice", line));
        while (peek().type == TokenType::Name) {
            if (skip_name("scoped")) node->scoped = true;
            else if (skip_name("required")) {}
            else break;
        }
        if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
        // Registered before the body is parsed, so a block of the same name nested inside is
        // caught and outer blocks come before inner ones. The pointer does not own the node;
        // moving the unique_ptr into the tree leaves the address as it is. If the body then fails,
        // the node is freed but the pointer stays, so the template has to be dropped with the
        // error, as parse_template does.
        tmpl_.blocks.push_back(node.get());
        std::string_view stop;
        if (auto r = parse_body(node->body, {"endblock"}, stop); !r) return std::unexpected(r.error());
        // The name after `endblock` is optional, but if given it must be the name of the block
        // being closed.
        if (peek().type == TokenType::Name) {
            if (peek().text != name)
                return std::unexpected(error("mismatching name '" + peek().text + "' of endblock '" + name + "'"));
            next();
        }
        if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
        return node;
    }

    // Reads `with context` or `without context`. Both words must be present before either is
    // consumed, and otherwise the flag keeps the value the node gave it.
    void parse_context_modifier(bool& with_context) {
        if ((at_name("with") || at_name("without")) && peek(1).type == TokenType::Name && peek(1).text == "context") {
            with_context = next().text == "with";
            next();
        }
    }

    Result<NodePtr> parse_include(std::size_t line) {
        auto node = std::make_unique<IncludeNode>(line);
        // The name is a full expression, so it may be computed while rendering. It ends by itself
        // before `ignore` or `with`, since neither can continue an expression.
        TRY(name, parse_expression());
        node->name = std::move(name);
        // `ignore missing` is looked for before the context words, so the two options are accepted
        // in this order and not the other way round.
        if (at_name("ignore") && peek(1).type == TokenType::Name && peek(1).text == "missing") {
            next();
            next();
            node->ignore_missing = true;
        }
        parse_context_modifier(node->with_context);
        if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
        return node;
    }

    Result<NodePtr> parse_macro(std::size_t line) {
        auto node = std::make_unique<MacroNode>(line);
        TRY(name, expect_name());
        node->name = name;
        if (auto r = expect_op("("); !r) return std::unexpected(r.error());
        // The test at the top accepts both an empty parameter list and a trailing comma. A
        // parameter without `=` keeps a null default.
        while (!at_op(")")) {
            MacroParam param;
            TRY(pname, expect_name());
            param.name = pname;
            if (skip_op("=")) {
                TRY(def, parse_expression());
                param.default_value = std::move(def);
            }
            node->params.push_back(std::move(param));
            if (!skip_op(",")) break;
        }
        if (auto r = expect_op(")"); !r) return std::unexpected(r.error());
        if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
        std::string_view stop;
        if (auto r = parse_body(node->body, {"endmacro"}, stop); !r) return std::unexpected(r.error());
        // A name after `endmacro` is read and dropped without being compared, unlike the one after
        // `endblock`.
        if (peek().type == TokenType::Name) next();
        if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
        return node;
    }

    Result<NodePtr> parse_filter_block(std::size_t line) {
        auto node = std::make_unique<FilterBlockNode>(line);
        // The first filter follows the statement word directly, as in `filter upper|trim`, so no
        // pipe is expected in front of it. As in the block form of `set`, the innermost subject is
        // null.
        TRY(filter, parse_filter_chain(nullptr, /*leading_pipe=*/false));
        node->filter = std::move(filter);
        if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
        std::string_view stop;
        if (auto r = parse_body(node->body, {"endfilter"}, stop); !r) return std::unexpected(r.error());
        if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
        return node;
    }

    Result<NodePtr> parse_with(std::size_t line) {
        auto node = std::make_unique<WithNode>(line);
        // Zero assignments are accepted, so a bare `with` is valid. A comma is required between
        // pairs, and one after the last pair is an error because a target must follow it.
        while (peek().type != TokenType::BlockEnd) {
            if (!node->assignments.empty())
                if (auto r = expect_op(","); !r) return std::unexpected(r.error());
            TRY(target, parse_target(false));
            if (auto r = expect_op("="); !r) return std::unexpected(r.error());
            // A single expression and not a tuple: here the comma separates assignments, so `with
            // a = 1, b = 2` has to stop after 1.
            TRY(value, parse_expression());
            node->assignments.emplace_back(std::move(target), std::move(value));
        }
        next();
        std::string_view stop;
        if (auto r = parse_body(node->body, {"endwith"}, stop); !r) return std::unexpected(r.error());
        if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
        return node;
    }

    // ---- expressions ----

    // `a, b` without brackets makes a tuple (in `set` and `for`).
    Result<ExprPtr> parse_tuple_expression(bool with_condexpr) {
        std::size_t line = peek().line;
        auto parse_one = [&]() -> Result<ExprPtr> { return with_condexpr ? parse_expression() : parse_or(); };
        TRY(first, parse_one());
        // Without a comma the value is returned as it is; the comma makes the tuple. `1` stays a
        // number while `1,` becomes a tuple of one.
        if (!at_op(",")) return first;
        auto list = std::make_unique<ListExpr>(line);
        list->tuple = true;
        list->items.push_back(std::move(first));
        while (skip_op(",")) {
            // Ends the tuple after a trailing comma. The check for `if` serves the loop filter, as
            // in `for x in a, b, if x`. Unlike tuples in brackets, the result is not folded into a
            // constant.
            if (peek().type == TokenType::BlockEnd || peek().type == TokenType::VariableEnd || at_name("if")) break;
            TRY(item, parse_one());
            list->items.push_back(std::move(item));
        }
        return ExprPtr(std::move(list));
    }

    // Entry point for a full expression, including `a if test else b`. The part after `else` calls
    // this method again, so `a if p else b if q else c` reads as `a if p else (b if q else c)`.
    // Without `else` the member `otherwise` stays null.
    Result<ExprPtr> parse_expression() {
        TRY(expr, parse_or());
        while (at_name("if")) {
            std::size_t line = next().line;
            auto cond = std::make_unique<CondExpr>(line);
            TRY(test, parse_or());
            cond->test = std::move(test);
            // What was parsed so far becomes the value for a true test, and the new node takes its
            // place in `expr`. The loop then lets a further `if` wrap the whole.
            cond->then = std::move(expr);
            if (skip_name("else")) {
                TRY(otherwise, parse_expression());
                cond->otherwise = std::move(otherwise);
            }
            expr = std::move(cond);
        }
        return expr;
    }

    // Loosest of the binary operators. The loop keeps nesting to the left, so `a or b or c`
    // becomes `(a or b) or c`. Operands come from parse_and, which makes `a or b and c` group as
    // `a or (b and c)`.
    Result<ExprPtr> parse_or() {
        TRY(left, parse_and());
        while (at_name("or")) {
            std::size_t line = next().line;
            TRY(right, parse_and());
            left = std::make_unique<BinaryExpr>(BinaryOp::Or, std::move(left), std::move(right), line);
        }
        return left;
    }

    Result<ExprPtr> parse_and() {
        TRY(left, parse_not());
        while (at_name("and")) {
            std::size_t line = next().line;
            TRY(right, parse_not());
            left = std::make_unique<BinaryExpr>(BinaryOp::And, std::move(left), std::move(right), line);
        }
        return left;
    }

    // Sits above the comparisons, so `not a == b` means `not (a == b)`. It calls itself for the
    // operand to allow `not not a`.
    Result<ExprPtr> parse_not() {
        if (at_name("not")) {
            std::size_t line = next().line;
            TRY(operand, parse_not());
            return ExprPtr(std::make_unique<UnaryExpr>(UnaryOp::Not, std::move(operand), line));
        }
        return parse_compare();
    }

    // Collects a chain of comparisons in one node, as Python does. `1 < x < 5` gives `first` 1 and
    // `rest` with (<, x) and (<, 5), rather than comparing the outcome of `1 < x` with 5.
    Result<ExprPtr> parse_compare() {
        std::size_t line = peek().line;
        TRY(first, parse_math1());
        std::unique_ptr<CompareExpr> cmp;
        while (true) {
            std::optional<CompareOp> op;
            const Token& t = peek();
            if (t.type == TokenType::Operator) {
                if (t.text == "==") op = CompareOp::Eq;
                else if (t.text == "!=") op = CompareOp::Ne;
                else if (t.text == "<") op = CompareOp::Lt;
                else if (t.text == "<=") op = CompareOp::Le;
                else if (t.text == ">") op = CompareOp::Gt;
                else if (t.text == ">=") op = CompareOp::Ge;
                if (op) next();
            } else if (t.type == TokenType::Name) {
                if (t.text == "in") {
                    op = CompareOp::In;
                    next();
                } else if (t.text == "not" && peek(1).type == TokenType::Name && peek(1).text == "in") {
                    // `not in` is two tokens, and both are consumed here. A `not` without `in`
                    // behind it is left unread and ends the chain.
                    op = CompareOp::NotIn;
                    next();
                    next();
                }
            }
            if (!op) break;
            TRY(operand, parse_math1());
            // The node is made when the first operator turns up, and `first` moves into it then.
            // Returning `first` at the end is therefore correct just for the case without any
            // operator.
            if (!cmp) {
                cmp = std::make_unique<CompareExpr>(line);
                cmp->first = std::move(first);
            }
            cmp->rest.emplace_back(*op, std::move(operand));
        }
        if (cmp) return ExprPtr(std::move(cmp));
        return first;
    }

    // Addition and subtraction, grouped from the left so that `9 - 3 - 2` is 4. Its operands come
    // from parse_concat, so `~` binds tighter: `a ~ b + c` means `(a ~ b) + c`.
    Result<ExprPtr> parse_math1() {
        TRY(left, parse_concat());
        while (at_op("+") || at_op("-")) {
            const Token& t = next();
            BinaryOp op = t.text == "+" ? BinaryOp::Add : BinaryOp::Sub;
            TRY(right, parse_concat());
            left = std::make_unique<BinaryExpr>(op, std::move(left), std::move(right), t.line);
        }
        return left;
    }

    Result<ExprPtr> parse_concat() {
        std::size_t line = peek().line;
        TRY(first, parse_math2());
        if (!at_op("~")) return first;
        // All parts of `a ~ b ~ c` go into one flat node instead of nested pairs. Products are
        // read first, so `a ~ b * c` joins a with the product.
        auto concat = std::make_unique<ConcatExpr>(line);
        concat->parts.push_back(std::move(first));
        while (skip_op("~")) {
            TRY(part, parse_math2());
            concat->parts.push_back(std::move(part));
        }
        return ExprPtr(std::move(concat));
    }

    // Multiplication, division and remainder share one level and group from the left: `8 / 4 / 2`
    // is 1.
    Result<ExprPtr> parse_math2() {
        TRY(left, parse_pow());
        while (at_op("*") || at_op("/") || at_op("//") || at_op("%")) {
            const Token& t = next();
            BinaryOp op = t.text == "*" ? BinaryOp::Mul : t.text == "/" ? BinaryOp::Div : t.text == "//" ? BinaryOp::FloorDiv : BinaryOp::Mod;
            TRY(right, parse_pow());
            left = std::make_unique<BinaryExpr>(op, std::move(left), std::move(right), t.line);
        }
        return left;
    }

    // Chained powers group from the left, unlike in Python: `2 ** 3 ** 2` is `(2 ** 3) ** 2`,
    // which is 64. A sign is read below this level and so belongs to the base, making `-2 ** 2`
    // equal to 4.
    Result<ExprPtr> parse_pow() {
        TRY(left, parse_unary(true));
        while (at_op("**")) {
            std::size_t line = next().line;
            TRY(right, parse_unary(true));
            left = std::make_unique<BinaryExpr>(BinaryOp::Pow, std::move(left), std::move(right), line);
        }
        return left;
    }

    // Reads an optional sign, a primary, and then whatever is attached to it. Attributes,
    // subscripts and calls bind tighter than the sign, filters and tests looser.
    Result<ExprPtr> parse_unary(bool with_filter) {
        ExprPtr node;
        if (at_op("-") || at_op("+")) {
            const Token& t = next();
            // Filters are held back for the operand so that they apply to the signed value:
            // `-5|abs` is `(-5)|abs` and gives 5. The operand's own attributes and calls are still
            // read in this inner call, so `-a.b` negates `a.b`.
            TRY(operand, parse_unary(false));
            node = std::make_unique<UnaryExpr>(t.text == "-" ? UnaryOp::Neg : UnaryOp::Pos, std::move(operand), t.line);
        } else {
            TRY(primary, parse_primary());
            node = std::move(primary);
        }
        TRY(post, parse_postfix(std::move(node)));
        node = std::move(post);
        if (with_filter) {
            TRY(filtered, parse_filter_expr(std::move(node)));
            node = std::move(filtered);
        }
        return node;
    }

    // Reads the smallest complete piece of an expression: a name, a literal, or something in
    // brackets. A token that cannot start one is left unread and reported.
    Result<ExprPtr> parse_primary() {
        const Token& t = peek();
        std::size_t line = t.line;
        switch (t.type) {
            case TokenType::Name: {
                std::string name = next().text;
                if (name == "true" || name == "True") return ExprPtr(std::make_unique<ConstExpr>(Value(true), line));
                if (name == "false" || name == "False") return ExprPtr(std::make_unique<ConstExpr>(Value(false), line));
                if (name == "none" || name == "None") return ExprPtr(std::make_unique<ConstExpr>(Value::none(), line));
                return ExprPtr(std::make_unique<NameExpr>(std::move(name), line));
            }
            case TokenType::String: {
                // String literals that stand next to each other are joined into one constant, as
                // in Python: `"a" "b"` is `"ab"`.
                std::string text = next().text;
                while (peek().type == TokenType::String) text += next().text;
                return ExprPtr(std::make_unique<ConstExpr>(Value(std::move(text)), line));
            }
            case TokenType::Integer: {
                std::string digits = next().text;
                std::int64_t v = 0;
                auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
                // An integer too large for 64 bits is read again as a float, as integer overflow
                // is treated in the operators. 9223372036854775807 stays an integer, and the next
                // number up becomes a float.
                if (ec != std::errc()) return ExprPtr(std::make_unique<ConstExpr>(Value(std::strtod(digits.c_str(), nullptr)), line));
                return ExprPtr(std::make_unique<ConstExpr>(Value(v), line));
            }
            case TokenType::Float: {
                std::string digits = next().text;
                return ExprPtr(std::make_unique<ConstExpr>(Value(std::strtod(digits.c_str(), nullptr)), line));
            }
            case TokenType::Operator:
                if (t.text == "(") {
                    next();
                    // Round brackets have three meanings: `()` is an empty tuple, `(a)` is just a,
                    // and a comma as in `(a,)` makes a tuple.
                    if (skip_op(")")) {
                        auto empty = std::make_unique<ListExpr>(line);
                        empty->tuple = true;
                        return ExprPtr(std::move(empty));
                    }
                    TRY(first, parse_expression());
                    if (skip_op(")")) return first;
                    auto tuple = std::make_unique<ListExpr>(line);
                    tuple->tuple = true;
                    tuple->items.push_back(std::move(first));
                    while (skip_op(",")) {
                        if (at_op(")")) break;
                        TRY(item, parse_expression());
                        tuple->items.push_back(std::move(item));
                    }
                    if (auto r = expect_op(")"); !r) return std::unexpected(r.error());
                    return fold_constant_list(std::move(tuple));
                }
                if (t.text == "[") {
                    next();
                    auto list = std::make_unique<ListExpr>(line);
                    // An empty list and a trailing comma both end at this test. The empty list
                    // then folds into a constant, having no item that could prevent it.
                    while (!at_op("]")) {
                        TRY(item, parse_expression());
                        list->items.push_back(std::move(item));
                        if (!skip_op(",")) break;
                    }
                    if (auto r = expect_op("]"); !r) return std::unexpected(r.error());
                    return fold_constant_list(std::move(list));
                }
                if (t.text == "{") {
                    next();
                    auto dict = std::make_unique<DictExpr>(line);
                    while (!at_op("}")) {
                        // Keys are full expressions like values, so a bare word is a variable and
                        // not a text key. Maps are not folded; their node is kept even when its
                        // parts are all constant.
                        TRY(key, parse_expression());
                        if (auto r = expect_op(":"); !r) return std::unexpected(r.error());
                        TRY(value, parse_expression());
                        dict->items.emplace_back(std::move(key), std::move(value));
                        if (!skip_op(",")) break;
                    }
                    if (auto r = expect_op("}"); !r) return std::unexpected(r.error());
                    return ExprPtr(std::move(dict));
                }
                break;
            default: break;
        }
        return std::unexpected(error("unexpected " + describe(t)));
    }

    // A literal list of constants is built once, here, rather than at every rendering.
    static ExprPtr fold_constant_list(std::unique_ptr<ListExpr> list) {
        List items;
        for (const auto& item : list->items) {
            // One item that is not a constant leaves the list as it was, which works because the
            // values are copied and not moved. Inner lists are folded before outer ones, so `[[1,
            // 2], [3]]` becomes a single constant. A negative number is still a unary node here,
            // so `[-1]` is not folded.
            if (item->kind != ExprKind::Const) return list;
            items.push_back(static_cast<const ConstExpr&>(*item).value);
        }
        Value value = list->tuple ? Value::tuple(std::move(items)) : Value(std::move(items));
        return std::make_unique<ConstExpr>(std::move(value), list->line);
    }

    Result<CallArgs> parse_call_args() {
        CallArgs args;
        if (auto r = expect_op("("); !r) return std::unexpected(r.error());
        while (!at_op(")")) {
            // A name directly followed by `=` is a keyword argument, which takes one token of
            // lookahead. `f(a == 1)` is not mistaken for one, since `==` is a token of its own.
            if (peek().type == TokenType::Name && peek(1).type == TokenType::Operator && peek(1).text == "=") {
                std::string name = next().text;
                next();
                TRY(value, parse_expression());
                args.keyword.emplace_back(std::move(name), std::move(value));
            } else {
                // As in Python, positional arguments come first, so one after a keyword is refused
                // rather than silently reordered.
                if (!args.keyword.empty()) return std::unexpected(error("positional argument after keyword argument"));
                TRY(value, parse_expression());
                args.positional.push_back(std::move(value));
            }
            if (!skip_op(",")) break;
        }
        if (auto r = expect_op(")"); !r) return std::unexpected(r.error());
        return args;
    }

    // Wraps `node` once for each attribute, subscript or call that follows, from left to right.
    // `a.b[0](x)` becomes a call of item 0 of attribute b of a. It returns at the first token that
    // is none of these, even if nothing was attached.
    Result<ExprPtr> parse_postfix(ExprPtr node) {
        while (true) {
            std::size_t line = peek().line;
            if (at_op(".")) {
                next();
                const Token& t = peek();
                if (t.type == TokenType::Name) {
                    std::string name = next().text;
                    // `a.b(...)` becomes one method call node that keeps the object and the name
                    // apart, instead of a call on the result of an attribute lookup.
                    if (at_op("(")) {
                        auto call = std::make_unique<MethodCallExpr>(line);
                        call->object = std::move(node);
                        call->name = std::move(name);
                        TRY(args, parse_call_args());
                        call->args = std::move(args);
                        node = std::move(call);
                    } else {
                        node = std::make_unique<AttrExpr>(std::move(node), std::move(name), line);
                    }
                } else if (t.type == TokenType::Integer) {
                    // A number after the dot is a subscript in another spelling: `a.0` builds the
                    // same kind of node as `a[0]`.
                    std::int64_t index = std::atoll(next().text.c_str());
                    node = std::make_unique<ItemExpr>(std::move(node), std::make_unique<ConstExpr>(Value(index), line), line);
                } else {
                    return std::unexpected(error("expected a name after '.'"));
                }
            } else if (at_op("[")) {
                next();
                TRY(sub, parse_subscript(std::move(node), line));
                node = std::move(sub);
            } else if (at_op("(")) {
                TRY(args, parse_call_args());
                // `super()` gets its own node type, but only when written as the plain name with
                // no arguments. `super(1)` stays an ordinary call of a name, and anything after
                // the brackets wraps the special node on the next turn.
                if (node->kind == ExprKind::Name && static_cast<NameExpr&>(*node).name == "super" &&
                    args.positional.empty() && args.keyword.empty()) {
                    node = std::make_unique<SuperCallExpr>(line);
                } else {
                    auto call = std::make_unique<CallExpr>(line);
                    call->callee = std::move(node);
                    call->args = std::move(args);
                    node = std::move(call);
                }
            } else {
                return node;
            }
        }
    }

    // Reads the inside of the square brackets after the opening one. Each `:` moves on to the next
    // of the three parts, so `[1:2]` fills start and stop, and `[::2]` fills just the step.
    // Omitted parts stay null. Without any `:` the result is an item access, not a slice.
    Result<ExprPtr> parse_subscript(ExprPtr object, std::size_t line) {
        ExprPtr parts[3];
        int index = 0;
        bool is_slice = false;
        while (true) {
            if (at_op(":")) {
                next();
                is_slice = true;
                // Checked as soon as the index moves, so `parts` is never read beyond its third
                // entry.
                if (++index > 2) return std::unexpected(error("too many ':' in slice"));
                continue;
            }
            if (at_op("]")) break;
            // The current part is already filled, so two expressions stand side by side without a
            // `:`, as in `a[1 2]`.
            if (parts[index]) return std::unexpected(error("expected ']'"));
            TRY(e, parse_expression());
            parts[index] = std::move(e);
        }
        next();
        if (!is_slice) {
            if (!parts[0]) return std::unexpected(error("expected a subscript"));
            return ExprPtr(std::make_unique<ItemExpr>(std::move(object), std::move(parts[0]), line));
        }
        auto slice = std::make_unique<SliceExpr>(line);
        slice->object = std::move(object);
        slice->start = std::move(parts[0]);
        slice->stop = std::move(parts[1]);
        slice->step = std::move(parts[2]);
        return ExprPtr(std::move(slice));
    }

    // Reads filters and tests in any order, each applied to all that came before, so `x|length is
    // odd` tests the length. It runs from parse_unary and so binds tighter than arithmetic: `a +
    // b|f` filters b alone. Attributes and subscripts are not read after a filter, so
    // `(x|first).name` needs its brackets.
    Result<ExprPtr> parse_filter_expr(ExprPtr node) {
        while (true) {
            if (at_op("|")) {
                // Takes one filter at a time, so that control returns to this loop and a test or a
                // call can follow each of them.
                TRY(f, parse_filter_chain(std::move(node), true, /*single=*/true));
                node = std::move(f);
            } else if (at_name("is")) {
                TRY(t, parse_test(std::move(node)));
                node = std::move(t);
            } else if (at_op("(")) {
                // An opening bracket seen here comes after a complete filter or test, whose own
                // arguments are already read. `x|f(1)(2)` thus calls what the filter returned.
                std::size_t line = peek().line;
                TRY(args, parse_call_args());
                auto call = std::make_unique<CallExpr>(line);
                call->callee = std::move(node);
                call->args = std::move(args);
                node = std::move(call);
            } else {
                return node;
            }
        }
    }

    // Builds nested filters from the inside out: `a|b|c` is filter c applied to filter b applied
    // to a. `subject` may be null when the input comes from a body. `leading_pipe` says whether
    // the first name has a pipe before it; later ones need it in either case.
    Result<ExprPtr> parse_filter_chain(ExprPtr subject, bool leading_pipe = true, bool single = false) {
        bool first = true;
        while (true) {
            if (leading_pipe || !first) {
                if (!skip_op("|")) return subject;
            }
            first = false;
            std::size_t line = peek().line;
            TRY(name, expect_name());
            auto filter = std::make_unique<FilterExpr>(line);
            filter->name = std::move(name);
            filter->subject = std::move(subject);
            if (at_op("(")) {
                TRY(args, parse_call_args());
                filter->args = std::move(args);
            }
            subject = std::move(filter);
            if (single) return subject;
        }
    }

    Result<ExprPtr> parse_test(ExprPtr subject) {
        // The caller has already seen `is`, so this consumes it without a check.
        std::size_t line = next().line;  // `is`
        auto test = std::make_unique<TestExpr>(line);
        test->subject = std::move(subject);
        if (skip_name("not")) test->negated = true;
        TRY(name, expect_name());
        test->name = name;
        if (at_op("(")) {
            TRY(args, parse_call_args());
            test->args = std::move(args);
        } else {
            const Token& t = peek();
            // A test may take one argument without brackets, as in `n is divisibleby 3`. The
            // listed words are kept out because they continue the surrounding expression: in `x is
            // defined and y` the `and` must not become an argument.
            bool starts_arg = t.type == TokenType::String || t.type == TokenType::Integer || t.type == TokenType::Float ||
                              (t.type == TokenType::Name && t.text != "else" && t.text != "or" && t.text != "and" &&
                               t.text != "if" && t.text != "is" && t.text != "in" && t.text != "not") ||
                              (t.type == TokenType::Operator && (t.text == "[" || t.text == "{"));
            if (starts_arg) {
                // The argument is a primary with its attributes and calls, nothing wider. `n is
                // divisibleby k + 1` reads as `(n is divisibleby k) + 1`, and a filter after the
                // argument applies to the outcome of the test.
                TRY(arg, parse_primary());
                TRY(post, parse_postfix(std::move(arg)));
                test->args.positional.push_back(std::move(post));
            }
        }
        return ExprPtr(std::move(test));
    }

    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
    Template& tmpl_;
};

}  // namespace

// Builds a template from source, or returns the first error from the tokenizer or the parser. On
// failure the partly filled template is freed together with the blocks listed in it.
std::expected<std::unique_ptr<Template>, Error> parse_template(std::string name, std::string_view source, bool autoescape) {
    auto tmpl = std::make_unique<Template>();
    tmpl->name = std::move(name);
    tmpl->source = normalize_source(source);
    tmpl->autoescape = autoescape;
    // Reads the stored, normalized text rather than `source`, so the line numbers of tokens and
    // errors refer to the text the template keeps. The name must already be set, because errors
    // carry it.
    auto tokens = tokenize(tmpl->source, tmpl->name);
    if (!tokens) return std::unexpected(tokens.error());
    // The parser refers to the template on the heap and adds blocks to it while it runs. The body
    // is attached only after the whole parse has succeeded.
    Parser parser(std::move(*tokens), *tmpl);
    auto body = parser.parse_all();
    if (!body) return std::unexpected(body.error());
    tmpl->body = std::move(*body);
    return tmpl;
}

}  // namespace platform::jinja
