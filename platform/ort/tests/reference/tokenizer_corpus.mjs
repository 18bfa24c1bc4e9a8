// Texts for comparing our tokenizer with the reference implementation: what users bring (prose,
// accents and combining marks, CJK, emoji, control and zero-width characters, runs of white
// space, the empty text, very long texts) and random mixtures of all of them. The same seed always
// gives the same corpus.

// A small fast generator (mulberry32), so the corpus needs no package.
function generator(seed) {
    let state = seed >>> 0;
    const next = () => {
        state = (state + 0x6d2b79f5) >>> 0;
        let t = state;
        t = Math.imul(t ^ (t >>> 15), t | 1);
        t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
        return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
    const below = (n) => Math.floor(next() * n);
    return { next, below, pick: (list) => list[below(list.length)] };
}

const range = (first, last) => Array.from({ length: last - first + 1 }, (_, i) => String.fromCodePoint(first + i));

const WORDS = ("the of and to in is that for it as was with be by on not this are or from at which but have an " +
    "had they you were their one all we can her has there been if more when will would who so no what knowledge " +
    "graph entity search query answer retrieval reranker tokenizer harbour lantern meadow quartz saddle tundra " +
    "violet orbit café naïve façade résumé Zürich Ærøskøbing São Paulo München Œuvre ĳssel Straße").split(" ");
const ACCENTED = range(0xc0, 0x24f).filter((c) => /\p{L}/u.test(c));
const COMBINING = range(0x300, 0x36f);
const CJK = [...range(0x4e00, 0x4e00 + 400), ...range(0x3041, 0x3096), ...range(0x30a1, 0x30fa), ...range(0xac00, 0xac00 + 200)];
const EMOJI = [
    ...range(0x1f600, 0x1f64f), ...range(0x1f300, 0x1f320), "\u2764\ufe0f", "\u{1f44d}\u{1f3fd}", "\u{1f1eb}\u{1f1f7}",
    "\u{1f468}\u200d\u{1f469}\u200d\u{1f467}\u200d\u{1f466}", "\u{1f3f3}\ufe0f\u200d\u{1f308}", "#\ufe0f\u20e3", "\u263a",
];
const CONTROL = [...range(0x0, 0x1f), "\x7f", ...range(0x80, 0x9f)];
const ZERO_WIDTH = ["\u200b", "\u200c", "\u200d", "\u200e", "\u200f", "\u2060", "\ufeff", "\u00ad"];
const SPACES = [" ", "  ", "   ", "\t", "\n", "\r\n", "\u00a0", "\u2002", "\u2003", "\u2009", "\u3000", "\u2028", " \t \n "];
// Characters the normaliser folds: full-width forms, ligatures, circled and styled letters, fractions.
const FOLDED = [...range(0xff01, 0xff5e), "\ufb01", "\ufb02", "\u2460", "\u2461", "\u24b6", "\u00bd", "\u2153",
    "\u2122", "\u2026", "\u2171", "\u{1d400}", "\u{1d44e}", "\u3392", "\u00b2", "\u2075"];
const PUNCTUATION = [".", ",", "!", "?", ";", ":", "...", "\u2014", "\u2013", "\u201c", "\u201d", "'", "\"", "(", ")",
    "-", "/", "&", "%", "$", "\u20ac", "#", "@", "<s>", "</s>", "<mask>", "<pad>", "<unk>", "\u2581"];

function prose(g, words) {
    const out = [];
    for (let i = 0; i < words; ++i) {
        let word = g.pick(WORDS);
        if (g.next() < 0.1) word = word[0].toUpperCase() + word.slice(1);
        if (g.next() < 0.05) word = String(g.below(3000));
        out.push(word + (g.next() < 0.1 ? g.pick(PUNCTUATION) : ""));
    }
    return out.join(" ");
}

// One piece of text from a pool; mixtures join pieces of several.
const makers = {
    ascii: (g) => prose(g, 1 + g.below(30)),
    accents: (g) => Array.from({ length: 1 + g.below(12) }, () => {
        // Composed letters, decomposed ones (a letter and its marks), marks stacked or alone.
        const letter = g.pick(ACCENTED);
        switch (g.below(5)) {
            case 0: return letter;
            case 1: return letter.normalize("NFD");
            case 2: return g.pick(WORDS) + g.pick(COMBINING);
            case 3: return "e" + g.pick(COMBINING) + g.pick(COMBINING) + g.pick(COMBINING);
            default: return g.pick(COMBINING) + g.pick(WORDS);
        }
    }).join(g.next() < 0.7 ? " " : ""),
    cjk: (g) => Array.from({ length: 1 + g.below(40) }, () => (g.next() < 0.1 ? g.pick(PUNCTUATION) + " " : g.pick(CJK))).join(""),
    emoji: (g) => Array.from({ length: 1 + g.below(10) }, () => (g.next() < 0.5 ? g.pick(EMOJI) : g.pick(WORDS))).join(g.next() < 0.5 ? " " : ""),
    control: (g) => Array.from({ length: 1 + g.below(10) }, () => g.pick(WORDS) + g.pick(CONTROL) + g.pick(ZERO_WIDTH)).join(g.next() < 0.5 ? " " : ""),
    spaces: (g) => Array.from({ length: 1 + g.below(8) }, () => g.pick(SPACES) + (g.next() < 0.6 ? g.pick(WORDS) : "")).join(g.pick(SPACES)),
    folded: (g) => Array.from({ length: 1 + g.below(10) }, () => g.pick(FOLDED) + (g.next() < 0.5 ? g.pick(COMBINING) : "") + g.pick(WORDS)).join(" "),
    soup: (g) => {
        const pools = [ACCENTED, COMBINING, CJK, EMOJI, CONTROL, ZERO_WIDTH, SPACES, FOLDED, PUNCTUATION, WORDS];
        return Array.from({ length: 1 + g.below(60) }, () => g.pick(g.pick(pools))).join("");
    },
};

export function corpus(seed = 33) {
    const g = generator(seed);
    const kinds = Object.keys(makers);
    const texts = ["", " ", "  ", "\n", "\u200b", "\u0301", "\u2581", "<s>", "a", "\u00e9", "e\u0301", "\ufeff\ufeff"];
    for (const kind of kinds) for (let i = 0; i < 300; ++i) texts.push(makers[kind](g));
    for (let i = 0; i < 600; ++i) texts.push(Array.from({ length: 2 + g.below(4) }, () => makers[g.pick(kinds)](g)).join(g.pick(SPACES)));
    // Very long texts: more tokens than the model takes, so a pair truncates both sides.
    const long = () => Array.from({ length: 40 + g.below(60) }, () => makers[g.pick(kinds)](g)).join(" ");
    for (let i = 0; i < 40; ++i) texts.push(long());
    // Batches of (query, documents) pairs, as reranking makes them: short and long queries.
    const batches = [];
    for (let b = 0; b < 120; ++b) {
        const query = b % 10 === 9 ? long() : texts[g.below(texts.length)];
        const documents = Array.from({ length: 1 + g.below(12) }, () => (g.next() < 0.2 ? long() : texts[g.below(texts.length)]));
        batches.push({ query, documents });
    }
    return { texts, batches };
}
