// Chains of random changes applied to a snapshot answer every question exactly as a fresh
// layout of the same entries does, and leave the snapshots before them as they were.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "index/kindex.h"

using namespace ktarvex::server;

namespace {

struct Node
{
    int64_t size = 0, mtime = 0;
    uint8_t flags = 0;  // kEntryDir | kEntryLocal | kEntryRoot
    uint32_t nodeId = 0;
};

// Path -> entry; a parent's path sorts before its children's, so one pass builds the tree.
using Model = std::map<std::string, Node>;

std::string parentOf(const std::string& path)
{
    return path.substr(0, path.find_last_of('/'));
}

KRawEntries rawOf(const Model& model)
{
    KRawEntries raw;
    std::map<std::string, uint32_t> index;
    for (const auto& [path, node] : model) {
        if (node.flags & kEntryRoot) {
            raw.add(path, KRawEntries::kNoParent, node.size, node.mtime, node.flags, node.nodeId);
        } else {
            raw.add(path.substr(path.find_last_of('/') + 1), index.at(parentOf(path)), node.size,
                    node.mtime, node.flags, node.nodeId);
        }
        index[path] = uint32_t(raw.count() - 1);
    }
    return raw;
}

std::vector<std::string> pathsOf(const KIndexView& v, const std::vector<uint32_t>& ids)
{
    std::vector<std::string> out;
    for (uint32_t id : ids)
        out.push_back(v.path(id));
    return out;
}

// The entries of a snapshot in name order.
std::vector<uint32_t> entriesOf(const KIndexView& v)
{
    std::vector<uint32_t> ids;
    for (uint32_t id = 0; id < v.idEnd(); ++id)
        if (v.has(id))
            ids.push_back(id);
    return v.sorted(ids, SortKey::Name, false);
}

// Everything a listing reads from a snapshot, as paths, so two layouts compare directly.
void expectSameAnswers(const KIndexView& got, const KIndexView& want, const std::string& where)
{
    SCOPED_TRACE(where);
    ASSERT_EQ(got.count(), want.count());
    const std::vector<uint32_t> all = entriesOf(got), wanted = entriesOf(want);
    ASSERT_EQ(all.size(), got.count());
    for (size_t i = 0; i < all.size(); ++i) {
        const uint32_t id = all[i], w = wanted[i];
        ASSERT_EQ(got.path(id), want.path(w)) << "name order at " << i;
        ASSERT_EQ(got.nameView(id), want.nameView(w));
        ASSERT_EQ(got.foldedView(id), want.foldedView(w));
        ASSERT_EQ(got.size(id), want.size(w));
        ASSERT_EQ(got.mtime(id), want.mtime(w));
        ASSERT_EQ(got.flags(id), want.flags(w));
        ASSERT_EQ(got.nodeId(id), want.nodeId(w));
        ASSERT_EQ(got.parent(id) == KRawEntries::kNoParent,
                  want.parent(w) == KRawEntries::kNoParent);
        if (got.parent(id) != KRawEntries::kNoParent) {
            ASSERT_EQ(got.path(got.parent(id)), want.path(want.parent(w)));
            ASSERT_TRUE(got.isBelow(id, got.parent(id)));
        }
        ASSERT_EQ(got.findPath(got.path(id)), std::optional<uint32_t>(id));
    }
    EXPECT_EQ(pathsOf(got, got.roots()), pathsOf(want, want.roots()));
    EXPECT_EQ(got.maxNodeId(), want.maxNodeId());
    EXPECT_TRUE(got.sameContent(want));
    // Ids of entries removed since the base are no entries: a sort drops them.
    std::vector<uint32_t> withRemoved = all;
    for (uint32_t id = 0; id < got.idEnd() + 2; ++id)
        if (!got.has(id))
            withRemoved.push_back(id);
    EXPECT_EQ(got.sorted(withRemoved, SortKey::Size, false), got.sorted(all, SortKey::Size, false));
    for (SortKey key : {SortKey::Name, SortKey::Size, SortKey::Date})
        for (bool descending : {false, true})
            EXPECT_EQ(pathsOf(got, got.sorted(all, key, descending)),
                      pathsOf(want, want.sorted(wanted, key, descending)))
                << int(key) << descending;

    static const std::pair<const char*, SearchMode> kQueries[] = {
        {"ab", SearchMode::All},
        {"f1", SearchMode::All},
        {"*.txt", SearchMode::All},
        {"d1/", SearchMode::FullPath},
        {"/d1/ab", SearchMode::FullPath},
        {"path:d2", SearchMode::All},
        {"path:*/d1*/*b*", SearchMode::All},
        {"case:Ab", SearchMode::All},
        {"case:path:D1", SearchMode::All},
        {"regex:^f\\d+", SearchMode::All},
        {"regex:d\\d/ab", SearchMode::FullPath},
        {"ext:txt;dat", SearchMode::LocalFiles},
        {"size:>100", SearchMode::All},
        {"ab !ext:txt|size:<50", SearchMode::All},
        {"ábc", SearchMode::LocalFiles},
    };
    for (const auto& [text, mode] : kQueries) {
        const KQuery query = KQuery::parse(text);
        const KHits g = got.search(query, mode), w = want.search(query, mode);
        EXPECT_EQ(pathsOf(got, g.dirs), pathsOf(want, w.dirs)) << text;
        EXPECT_EQ(pathsOf(got, g.files), pathsOf(want, w.files)) << text;
        EXPECT_EQ(pathsOf(got, got.byRelevance(g.files, query)),
                  pathsOf(want, want.byRelevance(w.files, query)))
            << text;
    }
    std::vector<std::string_view> gotDirs(all.size()), wantDirs(all.size());
    got.parentPaths(all.data(), all.size(), gotDirs.data());
    want.parentPaths(wanted.data(), wanted.size(), wantDirs.data());
    EXPECT_EQ(gotDirs, wantDirs);
}

// Names that fold alike, differ only in case or accents, or order by the value of their digits.
const char* const kNames[] = {"ab",  "Ab",     "AB",   "ábc",   "abc",   "f1", "f01",
                              "f10", "f2",     "F2",   "x.txt", "X.TXT", "d1", "D1",
                              "d2",  "ab.dat", "b ab", "f0010", "z",     "a-b"};

class ChangeChain
{
public:
    explicit ChangeChain(uint32_t seed) : m_rng(seed)
    {
        m_model["/r"] = Node{0, 1, uint8_t(kEntryDir | kEntryLocal | kEntryRoot), m_next++};
        m_model["/q/s"] = Node{0, 1, uint8_t(kEntryDir | kEntryRoot), m_next++};  // not local
        for (int i = 0; i < 150; ++i)
            addUnder(randomFolder(), nullptr, kEntryNone);
    }

    const Model& model() const { return m_model; }
    // The node ids of the entries removed since the last call that were there before it (an
    // addition below a folder removed in the same batch never was), ascending.
    std::vector<uint32_t> takeErased()
    {
        std::vector<uint32_t> out;
        for (uint32_t node : m_erased)
            if (node < m_erasedFrom)
                out.push_back(node);
        m_erased.clear();
        m_erasedFrom = m_next;
        std::sort(out.begin(), out.end());
        return out;
    }

    // A batch of random removals, changes, additions and folders made anew, as a delta against
    // view, applied to the model alike.
    KIndexDelta randomBatch(const KIndexView& view)
    {
        KIndexDelta delta;
        std::vector<std::string> handled;  // trees removed or made anew: left alone after
        // The id in view of an entry this batch may still touch.
        auto usable = [&](const std::string& p) -> std::optional<uint32_t> {
            if (p.empty())
                return std::nullopt;
            for (const std::string& t : handled)
                if (p == t || p.compare(0, t.size() + 1, t + "/") == 0)
                    return std::nullopt;
            return view.findPath(p);
        };
        const int ops = 1 + int(m_rng() % 12);
        for (int op = 0; op < ops; ++op) {
            const unsigned kind = m_rng() % 10;
            if (kind < 2) {
                const std::string p = randomEntry();
                const std::optional<uint32_t> id = usable(p);
                if (!id)
                    continue;
                delta.removed.push_back(*id);
                handled.push_back(p);
                eraseTree(p);
            } else if (kind < 5) {
                const std::string p = randomEntry();
                const std::optional<uint32_t> id = usable(p);
                if (!id)
                    continue;
                Node& n = m_model[p];
                n.size = n.flags & kEntryDir ? n.size : randomValue();
                n.mtime = randomValue();
                delta.changed.push_back({*id, n.size, n.mtime});
            } else if (kind < 9) {
                const std::string parent = randomFolder();
                if (const std::optional<uint32_t> id = usable(parent))
                    addUnder(parent, &delta, *id);
            } else {
                // A folder removed and walked again: the same path, a new node.
                const std::string p = randomFolder();
                const std::optional<uint32_t> id = usable(p);
                if (!id || m_model[p].flags & kEntryRoot)
                    continue;
                const std::string parent = parentOf(p);
                delta.removed.push_back(*id);
                handled.push_back(p);
                eraseTree(p);
                addFolderNamed(parent, p.substr(p.find_last_of('/') + 1), &delta,
                               *view.findPath(parent));
            }
        }
        return delta;
    }

private:
    static constexpr uint32_t kEntryNone = 0xffffffffu;

    int64_t randomValue()
    {
        switch (m_rng() % 8) {
            case 0:
                return int64_t(5) << 32;  // does not fit 32 bits
            case 1:
                return -int64_t(m_rng() % 1000);
            default:
                return int64_t(m_rng() % 300);
        }
    }

    std::string randomEntry()
    {
        if (m_model.size() < 3)
            return {};
        auto it = std::next(m_model.begin(), long(m_rng() % m_model.size()));
        return it->second.flags & kEntryRoot ? std::string() : it->first;
    }

    std::string randomFolder()
    {
        std::vector<std::string> dirs;
        for (const auto& [p, n] : m_model)
            if (n.flags & kEntryDir)
                dirs.push_back(p);
        return dirs[m_rng() % dirs.size()];
    }

    void eraseTree(const std::string& top)
    {
        for (auto it = m_model.begin(); it != m_model.end();) {
            const bool below =
                it->first == top || it->first.compare(0, top.size() + 1, top + "/") == 0;
            if (below)
                m_erased.push_back(it->second.nodeId);
            it = below ? m_model.erase(it) : std::next(it);
        }
    }

    // A free name in folder, from kNames with a number now and then.
    std::string freeName(const std::string& folder)
    {
        for (;;) {
            std::string name = kNames[m_rng() % (sizeof kNames / sizeof *kNames)];
            if (m_rng() % 3 == 0)
                name += std::to_string(m_rng() % 40);
            if (!m_model.count(folder + "/" + name))
                return name;
        }
    }

    // An entry, or now and then a folder with a few entries, below folder; into the delta too
    // (parentId the folder's id in the view, or index into delta->added when new).
    void addUnder(const std::string& folder, KIndexDelta* delta, uint32_t parentId,
                  bool parentIsNew = false)
    {
        const std::string name = freeName(folder);
        if (m_rng() % 4 == 0) {
            addFolderNamed(folder, name, delta, parentId, parentIsNew);
            return;
        }
        addEntry(folder, name, uint8_t(m_rng() % 6 ? kEntryLocal : 0), delta, parentId,
                 parentIsNew);
    }

    void addFolderNamed(const std::string& folder, const std::string& name, KIndexDelta* delta,
                        uint32_t parentId, bool parentIsNew = false)
    {
        const uint32_t self =
            addEntry(folder, name, uint8_t(kEntryDir | kEntryLocal), delta, parentId, parentIsNew);
        const std::string path = folder + "/" + name;
        const int children = int(m_rng() % 4);
        for (int i = 0; i < children; ++i)
            addUnder(path, delta, delta ? self : kEntryNone, delta != nullptr);
    }

    // Returns its index in delta->added.
    uint32_t addEntry(const std::string& folder, const std::string& name, uint8_t flags,
                      KIndexDelta* delta, uint32_t parentId, bool parentIsNew)
    {
        Node n{flags & kEntryDir ? 0 : randomValue(), randomValue(), flags, m_next++};
        m_model[folder + "/" + name] = n;
        if (!delta)
            return kEntryNone;
        delta->added.push_back({name, parentId, parentIsNew, n.size, n.mtime, n.flags, n.nodeId});
        return uint32_t(delta->added.size() - 1);
    }

    std::mt19937 m_rng;
    Model m_model;
    uint32_t m_next = 1;
    std::vector<uint32_t> m_erased;
    uint32_t m_erasedFrom = 0xffffffffu;
};

TEST(SnapshotChanges, RandomChainsAnswerAsAFreshLayout)
{
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        ChangeChain chain(seed);
        std::shared_ptr<const KIndexView> view = KIndexView::build(rawOf(chain.model()));
        expectSameAnswers(*view, *KIndexView::build(rawOf(chain.model())), "first build");
        chain.takeErased();
        std::vector<std::pair<std::shared_ptr<const KIndexView>, Model>> older;
        std::shared_ptr<const KIndexView> mergeFrom;
        for (int step = 0; step < 30 && !HasFatalFailure(); ++step) {
            const std::string where =
                "seed " + std::to_string(seed) + " step " + std::to_string(step);
            older.emplace_back(view, chain.model());
            const KIndexDelta delta = chain.randomBatch(*view);
            std::vector<uint32_t> removedNodes;
            view = view->apply(delta, &removedNodes);
            std::sort(removedNodes.begin(), removedNodes.end());
            EXPECT_EQ(removedNodes, chain.takeErased()) << where;
            const auto fresh = KIndexView::build(rawOf(chain.model()));
            expectSameAnswers(*view, *fresh, where);
            // Now and then the layer is merged into a new base, as the server does in the
            // background: the merge lays out the snapshot it began from while changes go on,
            // and those are replayed over the new base.
            if (step % 11 == 6 || step == 13)
                mergeFrom = view;
            if (step % 11 == 10 || step == 13) {
                const auto merged = mergeFrom->merged();
                EXPECT_FALSE(merged->isLayered());
                view = view->rebased(*mergeFrom, merged);
                ASSERT_TRUE(view) << where;
                EXPECT_EQ(view->layerChanges() == 0, step == 13) << where;
                expectSameAnswers(*view, *fresh, where + " merged");
                mergeFrom.reset();
            }
        }
        // A listing counted on an older snapshot still reads it as it was.
        for (size_t i = 0; i < older.size(); i += 7)
            expectSameAnswers(*older[i].first, *KIndexView::build(rawOf(older[i].second)),
                              "older snapshot " + std::to_string(i));
    }
}

// A change too large for a layer lays the snapshot out flat at once; a layer under the limit
// stays a layer, and both answer as a fresh layout. A merge begun before such a change has
// nothing left to replay onto, and is dropped.
TEST(SnapshotChanges, ManyChangesLayTheSnapshotOutFlat)
{
    Model model;
    model["/r"] = Node{0, 1, uint8_t(kEntryDir | kEntryLocal | kEntryRoot), 1};
    model["/r/d"] = Node{0, 2, uint8_t(kEntryDir | kEntryLocal), 2};
    model["/r/d/old.txt"] = Node{7, 3, kEntryLocal, 3};
    model["/r/d/kept.txt"] = Node{8, 4, kEntryLocal, 4};
    const auto flat = KIndexView::build(rawOf(model));
    KIndexDelta first;
    first.changed.push_back({*flat->findPath("/r/d/kept.txt"), 9, 5});
    model["/r/d/kept.txt"] = Node{9, 5, kEntryLocal, 4};
    const auto base = flat->apply(first);
    ASSERT_TRUE(base->isLayered());
    const auto merged = base->merged();
    const uint32_t dir = *base->findDir("/r/d");
    for (const size_t files : {size_t(10), KIndexView::kLayerLimit + 1}) {
        SCOPED_TRACE(files);
        Model after = model;
        KIndexDelta delta;
        delta.removed.push_back(*base->findPath("/r/d/old.txt"));
        after.erase("/r/d/old.txt");
        for (size_t i = 0; i < files; ++i) {
            const std::string name = "f" + std::to_string(i * 7919 % files);
            const uint32_t node = uint32_t(10 + i);
            delta.added.push_back(
                {name, dir, false, int64_t(i % 97), int64_t(i), kEntryLocal, node});
            after["/r/d/" + name] = Node{int64_t(i % 97), int64_t(i), kEntryLocal, node};
        }
        const auto view = base->apply(delta);
        EXPECT_EQ(view->isLayered(), files <= KIndexView::kLayerLimit);
        const auto fresh = KIndexView::build(rawOf(after));
        expectSameAnswers(*view, *fresh, "applied");
        const auto replayed = view->rebased(*base, merged);
        ASSERT_EQ(replayed != nullptr, files <= KIndexView::kLayerLimit);
        if (replayed)
            expectSameAnswers(*replayed, *fresh, "replayed over the merge");
    }
}

}  // namespace
