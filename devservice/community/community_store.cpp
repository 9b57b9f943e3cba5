/*
 * Keeps a small photo community wholly in memory and answers each request with JSON built for the
 * account that asks. The constructor fills the store from the text tables below, with fixed random
 * seeds, and later calls change the same vectors and maps. Public members take the one mutex and
 * then call the private JSON and visibility helpers, which expect it to be held already. Posts
 * stay newest first and the comments of a post oldest first, purely by where new ones are
 * inserted; paging and previews rely on that order instead of sorting.
 */
#include "devservice/community/community_store.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include "devservice/community/cat_pictures.hpp"

namespace qm::devservice {
namespace {

// The ids become keys of profiles_ beside real account ids. These rows are written straight into
// the map, without the checks of updateProfile.
struct SeedAuthor {
    const char* id;
    const char* username;
    const char* displayName;
    const char* bio;
};

// "editorial" marks the editors' posts.
const SeedAuthor seedAuthors[] = {
    {"editorial", "redakciya", "Редакция Квиллмира", "Лучшие котики недели"},
    {"a-marina", "marina_m", "Марина", "Три кота и фикус"},
    {"a-oleg", "oleg.k", "Олег", "Кот Бублик и я"},
    {"a-zhenya", "zhenya", "Женя", "Фотографирую котиков соседей"},
    {"a-lena", "lena_v", "Лена", "Рыжие — лучшие"},
    {"a-timur", "timur", "Тимур", "Котик Пиксель, три года"},
};

// One post is seeded for each name, so a name added at the end adds one more post, five hours
// older than the last, and leaves the earlier posts as they were.
const char* const catNames[] = {
    "Барсик", "Мурка", "Пушок", "Рыжик", "Васька", "Снежок", "Масяня", "Тиша", "Кузя", "Луна",
    "Бублик", "Пиксель", "Зефир", "Маркиза", "Персик", "Уголёк", "Соня", "Тимофей", "Ириска", "Граф",
    "Плюша", "Мотя", "Кекс", "Дымок", "Вишня", "Шпрота", "Ося", "Фрося", "Лаки", "Матроскин",
    "Буся", "Тоша", "Милка", "Бегемот", "Сёма", "Пирожок",
};

// Titles and captions are picked by separate indexes, so the lists may differ in length, but
// neither may be empty: the constructor takes a remainder by their sizes.
struct MoodTexts {
    const char* mood;
    CatPose pose;
    std::vector<const char*> titles;
    std::vector<const char*> captions;
};

// Built on the first call and shared after that. The order of the entries matters twice:
// categories() hands it out as it stands, and the constructor deals moods to posts by position.
const std::vector<MoodTexts>& moodTexts() {
    static const std::vector<MoodTexts> texts = {
        {"Сонные", CatPose::sleepy,
         {"Тихий час", "Не будить до обеда", "Сон на солнышке", "Пять минуточек", "Режим энергосбережения",
          "Батарейка села", "Плед занят"},
         {"Уснул прямо на клавиатуре, пока я работала.",
          "Будильник звонит, а он даже ухом не ведёт.",
          "Нашёл самое тёплое место в квартире — на роутере.",
          "Спит так сладко, что жалко вставать с дивана.",
          "Обещал помочь с уборкой. Помогает как может.",
          "Воскресенье в его исполнении.",
          ""}},
        {"Игривые", CatPose::playful,
         {"Охота на клубок", "Гроза верёвочек", "Ночной забег", "Главный по мячикам", "Тыгыдык",
          "Спортивная форма", "Атака из-за угла"},
         {"Клубок не выжил.",
          "В три часа ночи у нас начинается тыгыдык.",
          "Новая игрушка продержалась ровно минуту.",
          "Коробка от игрушки оказалась интереснее самой игрушки.",
          "Поймал солнечного зайчика. Почти.",
          "Тренируется к чемпионату по прыжкам на шкаф.",
          ""}},
        {"Любопытные", CatPose::curious,
         {"Что там за окном?", "Проверка пакета", "Инспектор коробок", "А что у тебя в руках?", "Наблюдатель",
          "Новый жилец", "Кто шуршит?"},
         {"Голуби на балконе — лучший сериал.",
          "Любой пакет должен пройти досмотр.",
          "Если коробка пустая, в ней должен быть кот.",
          "Услышал, как открывается холодильник, — через секунду был рядом.",
          "Изучает новый цветок. Цветку стоит волноваться.",
          "Первый день на новом месте: всё нужно обнюхать.",
          ""}},
        {"Важные", CatPose::proud,
         {"Хозяин дома", "Официальный портрет", "Приём у короля", "Строгий взгляд", "Начальник отдела",
          "Сам себе министр", "Утверждено"},
         {"Разрешил себя сфотографировать. Один раз.",
          "Проверяет, правильно ли мы живём.",
          "Сидит на подоконнике как на троне.",
          "Выражение лица, когда миска наполовину пуста.",
          "Принимает отчёты о проделанной работе.",
          "Смотрит так, будто я должна ему денег.",
          ""}},
        {"Другие", CatPose::plain,
         {"Просто котик", "Первый день дома", "Из приюта — в сердце", "Тот самый взгляд", "Котик дня",
          "Пятничное настроение", ""},
         {"Забрали из приюта месяц назад, теперь он тут главный.",
          "Котик для хорошего настроения.",
          "Сосед попросил присмотреть на выходных. Кажется, мы подружились.",
          "Поздравляем с днём рождения! Ему сегодня два года.",
          "Делюсь котиком, чтобы вам стало теплее.",
          "Когда наконец наступила пятница.",
          ""}},
    };
    return texts;
}

// Picked at random for seeded comments. Changing the number of entries changes which text a draw
// selects, as the draw is reduced by the array's size.
const char* const seedComments[] = {
    "Какой красавец!", "Наш делает точно так же", "Можно погладить?", "Передавайте привет!",
    "Вот это взгляд!", "Хочу такого же", "Сохранила себе на заставку", "Он явно что-то замышляет",
    "Лучшее, что я видела сегодня", "Какие усы!", "Настоящий хозяин дома", "Умница!",
};

// User-perceived length is close enough to code points here.
std::size_t codePoints(const std::string& text) {
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "Кот" is six bytes, three
    // of them lead bytes, so it counts as 3.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// The length is measured in bytes, which equals characters here because only ASCII passes the
// second check. "oleg.k" passes; "Oleg" fails on its capital letter and an empty name on its
// length.
bool validUsername(const std::string& name) {
    if (name.size() < 3 || name.size() > 32) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    });
}

// A plain byte search, so letter case counts: "барсик" does not match "Барсик".
bool containsText(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

}  // namespace

// Derived from moodTexts() so that the offered names and the moods of seeded posts cannot drift
// apart. "Все" is not among them; feed() treats it as no filter.
const std::vector<std::string>& CommunityStore::categories() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& texts : moodTexts()) out.emplace_back(texts.mood);
        return out;
    }();
    return names;
}

// Takes no lock, since no other thread can have the object until it is built. All photos and
// avatars are drawn here, so the cost of drawing falls on start-up and not on requests.
CommunityStore::CommunityStore(Date now) {
    // The fixed seed, with remainders taken directly from the generator, gives the same authors,
    // likes and comments at every start. Adding, removing or reordering a draw changes everything
    // drawn after it.
    std::mt19937 random(20260601);
    for (const auto& author : seedAuthors) {
        Profile profile{author.username, author.displayName, author.bio, std::nullopt};
        const std::string avatarID = "av" + std::to_string(nextAvatar_++);
        // The counter has already moved on here: "av1" is drawn with seed 2 * 7919 = 15838. Each
        // author gets a different seed.
        avatars_[avatarID] = drawCatAvatar(static_cast<unsigned>(nextAvatar_ * 7919));
        profile.avatar = avatarID;
        profiles_[author.id] = profile;
    }
    const auto& moods = moodTexts();
    // Landscape, portrait and square in turn. Three shapes against five moods means each mood
    // meets each shape: posts 0, 5 and 10 are all sleepy and come out landscape, square and
    // portrait.
    const int sizes[][2] = {{1200, 900}, {900, 1200}, {1000, 1000}};
    const std::size_t count = std::size(catNames);
    for (std::size_t i = 0; i < count; ++i) {
        const auto& texts = moods[i % moods.size()];
        // Moves to the next title once every mood has had a turn. Post 12 has mood 12 % 5 = 2 and
        // variant 12 / 5 = 2, hence "Инспектор коробок".
        const std::size_t variant = (i / moods.size()) % texts.titles.size();
        Post post;
        post.id = "p" + std::to_string(nextPost_++);
        post.name = catNames[i];
        post.title = texts.titles[variant];
        // Adding i makes captions run in another order than titles: sleepy posts 0, 5 and 10 take
        // titles 0, 1, 2 but captions 0, 6, 5. Some captions are empty, so the feed also shows
        // posts without one.
        post.caption = texts.captions[(variant + i) % texts.captions.size()];
        post.mood = texts.mood;
        // Post 0 is two hours old and each next one five hours older, so appending in this loop
        // already gives the newest-first order that feed() expects.
        post.createdAt = Date::fromUnix(std::floor((now - 3600.0 * (2 + 5.0 * static_cast<double>(i))).unixSeconds()));
        // Every fifth post is the editors'. With five moods those are exactly the sleepy ones. The
        // other posts draw an author from index 1 up, which leaves the editors out; no number is
        // drawn for an editors' post.
        post.authorID = seedAuthors[i % 5 == 0 ? 0 : 1 + random() % (std::size(seedAuthors) - 1)].id;
        const auto& size = sizes[i % std::size(sizes)];
        post.photo = drawCatPhoto(static_cast<unsigned>(1000 + i), texts.pose, size[0], size[1]);
        // From 3 to 242 likes that belong to no account; postJson adds the real ones on top.
        post.crowdLikes = 3 + static_cast<std::int64_t>(random() % 240);
        const int commentCount = static_cast<int>(random() % 4);
        for (int c = 0; c < commentCount; ++c) {
            Comment comment;
            comment.id = "c" + std::to_string(nextComment_++);
            comment.postID = post.id;
            comment.text = seedComments[random() % std::size(seedComments)];
            // Ten minutes apart, starting ten minutes after the post. At most three comments end
            // half an hour after it, still before `now`, because the newest post is two hours old.
            comment.createdAt = post.createdAt + 600.0 * (c + 1);
            comment.authorID = seedAuthors[1 + random() % (std::size(seedAuthors) - 1)].id;
            comments_.push_back(std::move(comment));
        }
        posts_.push_back(std::move(post));
    }
}

// Only the first call for an account has an effect; later ones leave the profile alone, so a
// user's own edits survive repeated calls.
void CommunityStore::ensureProfile(const std::string& accountID, const Profile& suggested) {
    std::lock_guard lock(mutex_);
    if (profiles_.contains(accountID)) return;
    Profile profile = suggested;
    // A suggested user name someone has already gets a number.
    const auto taken = [&](const std::string& name) {
        return std::any_of(profiles_.begin(), profiles_.end(),
                           [&](const auto& entry) { return entry.second.username == name; });
    };
    // An empty user name is not numbered, so several accounts may be without one.
    if (!profile.username.empty() && taken(profile.username)) {
        // Tries 2, 3 and so on after the suggested name: with "marina_m" taken the result is
        // "marina_m2". The loop ends because there are finitely many profiles.
        for (int n = 2;; ++n) {
            if (!taken(suggested.username + std::to_string(n))) {
                profile.username = suggested.username + std::to_string(n);
                break;
            }
        }
    }
    profiles_[accountID] = profile;
}

CommunityStore::Profile CommunityStore::profile(const std::string& accountID) const {
    std::lock_guard lock(mutex_);
    const auto found = profiles_.find(accountID);
    return found == profiles_.end() ? Profile{} : found->second;
}

// Checks run in order and the first failure is returned before anything is written. The lock
// covers both the check and the write, so two accounts cannot claim one name at the same moment.
std::optional<std::string> CommunityStore::updateProfile(const std::string& accountID, Profile profile) {
    std::lock_guard lock(mutex_);
    if (!validUsername(profile.username)) {
        return "Имя пользователя: от 3 до 32 латинских строчных букв, цифр, точек и подчёркиваний";
    }
    for (const auto& [id, other] : profiles_) {
        // The account's own entry is skipped, or saving a profile with an unchanged user name
        // would be refused.
        if (id != accountID && other.username == profile.username) return "Это имя пользователя уже занято";
    }
    if (profile.displayName.empty() || codePoints(profile.displayName) > 64) return "Укажите имя до 64 символов";
    if (codePoints(profile.bio) > 300) return "Описание не длиннее 300 символов";
    auto& stored = profiles_[accountID];
    // Must come before the move: the avatar in the argument is ignored and the stored one kept, so
    // only setAvatar replaces a picture.
    profile.avatar = stored.avatar;
    stored = std::move(profile);
    return std::nullopt;
}

// Each picture gets a fresh id and the old id stops resolving, so one id never stands for two
// different pictures. An account without a profile gets an empty one here.
CommunityStore::Profile CommunityStore::setAvatar(const std::string& accountID, std::optional<std::string> jpeg) {
    std::lock_guard lock(mutex_);
    auto& profile = profiles_[accountID];
    // The old bytes go first, while the profile still holds the id that finds them.
    if (profile.avatar) avatars_.erase(*profile.avatar);
    profile.avatar.reset();
    if (jpeg) {
        const std::string id = "av" + std::to_string(nextAvatar_++);
        avatars_[id] = std::move(*jpeg);
        profile.avatar = id;
    }
    return profile;
}

std::optional<std::string> CommunityStore::avatar(const std::string& avatarID) const {
    std::lock_guard lock(mutex_);
    const auto found = avatars_.find(avatarID);
    if (found == avatars_.end()) return std::nullopt;
    return found->second;
}

// The locking entry to authorJson. Members that already hold the mutex must call authorJson
// instead, as std::mutex cannot be locked twice by one thread.
json::Json CommunityStore::author(const std::string& accountID) const {
    std::lock_guard lock(mutex_);
    return authorJson(accountID);
}

// An id without a profile still gives a record, with empty names. That can happen for a blocked
// author whose account was forgotten. The "avatar" key is left out when there is none.
json::Json CommunityStore::authorJson(const std::string& accountID) const {
    const auto found = profiles_.find(accountID);
    const Profile profile = found == profiles_.end() ? Profile{} : found->second;
    json::Json author{{"id", accountID}, {"username", profile.username}, {"displayName", profile.displayName}};
    if (profile.avatar) author["avatar"] = *profile.avatar;
    return author;
}

json::Json CommunityStore::commentJson(const std::string& viewer, const Comment& comment) const {
    return json::Json{{"id", comment.id},
                      {"postID", comment.postID},
                      {"text", comment.text},
                      {"createdAt", iso8601::formatWholeSeconds(comment.createdAt)},
                      {"author", authorJson(comment.authorID)},
                      {"mine", comment.authorID == viewer}};
}

// Scans all comments for each post, so a feed page costs up to pageSize passes over comments_. The
// pointers collected stay valid because the caller holds the lock.
json::Json CommunityStore::postJson(const std::string& viewer, const Post& post) const {
    std::vector<const Comment*> ofPost;
    for (const auto& comment : comments_) {
        if (comment.postID == post.id) ofPost.push_back(&comment);
    }
    json::Json preview = json::Json::array();
    // Starts at the last two comments, which are the newest: with five, at index 3. The size test
    // keeps the unsigned subtraction from wrapping around for zero or one comment.
    for (std::size_t i = ofPost.size() > 2 ? ofPost.size() - 2 : 0; i < ofPost.size(); ++i) {
        preview.push_back(commentJson(viewer, *ofPost[i]));
    }
    return json::Json{{"id", post.id},
                      {"name", post.name},
                      {"title", post.title},
                      {"caption", post.caption},
                      {"mood", post.mood},
                      {"asset", ""},
                      {"createdAt", iso8601::formatWholeSeconds(post.createdAt)},
                      {"author", authorJson(post.authorID)},
                      {"likeCount", post.crowdLikes + static_cast<std::int64_t>(post.likedBy.size())},
                      {"liked", post.likedBy.contains(viewer)},
                      {"commentCount", static_cast<std::int64_t>(ofPost.size())},
                      {"mine", post.authorID == viewer},
                      {"commentPreview", preview}};
}

// Hiding works one way: the viewer stops seeing the author's posts in the feed, while the author
// still sees the viewer's.
bool CommunityStore::visible(const std::string& viewer, const Post& post) const {
    const auto hidden = blocked_.find(viewer);
    return hidden == blocked_.end() || !hidden->second.contains(post.authorID);
}

// Filters first and pages second, so the cursor and the page size count only posts that match. All
// given filters must hold together.
CommunityStore::Page CommunityStore::feed(const std::string& viewer, const Filter& filter) const {
    std::lock_guard lock(mutex_);
    std::vector<const Post*> matching;
    for (const auto& post : posts_) {
        if (!visible(viewer, post)) continue;
        if (!filter.mood.empty() && filter.mood != "Все" && post.mood != filter.mood) continue;
        if (filter.liked && !post.likedBy.contains(viewer)) continue;
        if (filter.mine && post.authorID != viewer) continue;
        if (!filter.query.empty() && !containsText(post.name, filter.query) && !containsText(post.title, filter.query) &&
            !containsText(post.caption, filter.query)) {
            continue;
        }
        matching.push_back(&post);
    }
    std::size_t start = 0;
    // The cursor is a post id and not an offset, so posts published between two requests do not
    // shift the next page. An id that is not among the matches gives an empty page with no cursor,
    // rather than the first page again.
    if (!filter.before.empty()) {
        const auto cursor = std::find_if(matching.begin(), matching.end(),
                                         [&](const Post* post) { return post->id == filter.before; });
        start = cursor == matching.end() ? matching.size() : static_cast<std::size_t>(cursor - matching.begin()) + 1;
    }
    Page page;
    const std::size_t end = std::min(matching.size(), start + pageSize);
    for (std::size_t i = start; i < end; ++i) page.posts.push_back(postJson(viewer, *matching[i]));
    // Set only when more posts follow. With the 36 seeded posts unfiltered, the first page ends at
    // index 11 and gives "p12", the second gives "p24", and the third leaves it empty.
    if (end < matching.size() && end > start) page.next = matching[end - 1]->id;
    return page;
}

std::optional<json::Json> CommunityStore::post(const std::string& viewer, const std::string& postID) const {
    std::lock_guard lock(mutex_);
    for (const auto& post : posts_) {
        if (post.id == postID) return postJson(viewer, post);
    }
    return std::nullopt;
}

// Returns a copy of the bytes, so they can be sent after the lock is released. The post's JSON
// does not carry them.
std::optional<std::string> CommunityStore::photo(const std::string& postID) const {
    std::lock_guard lock(mutex_);
    for (const auto& post : posts_) {
        if (post.id == postID) return post.photo;
    }
    return std::nullopt;
}

// The id, author and date are set here whatever the caller put in them; the other fields are kept
// as given.
json::Json CommunityStore::publish(const std::string& viewer, Post post, Date now) {
    std::lock_guard lock(mutex_);
    for (const auto& existing : posts_) {
        // A repeated request gets the existing post back, even if its content differs this time.
        // The author is compared too, so equal request ids from two accounts do not clash, and an
        // empty id never matches.
        if (!post.requestID.empty() && existing.requestID == post.requestID && existing.authorID == viewer) {
            return postJson(viewer, existing);
        }
    }
    post.id = "p" + std::to_string(nextPost_++);
    post.authorID = viewer;
    post.createdAt = Date::fromUnix(std::floor(now.unixSeconds()));
    // Inserting at the front keeps the order for feed(). `post` is moved from after this, so the
    // answer is built from the stored element.
    posts_.insert(posts_.begin(), std::move(post));
    return postJson(viewer, posts_.front());
}

// The set makes repeats harmless: liking twice counts once, and removing a like that is not there
// changes nothing.
std::optional<json::Json> CommunityStore::like(const std::string& viewer, const std::string& postID, bool liked) {
    std::lock_guard lock(mutex_);
    for (auto& post : posts_) {
        if (post.id != postID) continue;
        if (liked) {
            post.likedBy.insert(viewer);
        } else {
            post.likedBy.erase(viewer);
        }
        return postJson(viewer, post);
    }
    return std::nullopt;
}

CommunityStore::Removal CommunityStore::deletePost(const std::string& viewer, const std::string& postID) {
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(posts_.begin(), posts_.end(), [&](const Post& post) { return post.id == postID; });
    if (found == posts_.end()) return Removal::notFound;
    if (found->authorID != viewer) return Removal::notYours;
    posts_.erase(found);
    // Compares with the argument and not with `found`, which the erase above has invalidated.
    std::erase_if(comments_, [&](const Comment& comment) { return comment.postID == postID; });
    return Removal::done;
}

// None means there is no such post; an empty list means the post has no comments yet.
std::optional<std::vector<json::Json>> CommunityStore::comments(const std::string& viewer,
                                                                 const std::string& postID) const {
    std::lock_guard lock(mutex_);
    if (std::none_of(posts_.begin(), posts_.end(), [&](const Post& post) { return post.id == postID; })) {
        return std::nullopt;
    }
    std::vector<json::Json> out;
    for (const auto& comment : comments_) {
        if (comment.postID == postID) out.push_back(commentJson(viewer, comment));
    }
    return out;
}

std::optional<json::Json> CommunityStore::addComment(const std::string& viewer, const std::string& postID,
                                                     std::string text, Date now) {
    std::lock_guard lock(mutex_);
    if (std::none_of(posts_.begin(), posts_.end(), [&](const Post& post) { return post.id == postID; })) {
        return std::nullopt;
    }
    // The values follow the field order of Comment, so reordering that struct would break this.
    // The number is taken only once the post is known to exist.
    Comment comment{"c" + std::to_string(nextComment_++), postID, std::move(text),
                    Date::fromUnix(std::floor(now.unixSeconds())), viewer};
    comments_.push_back(comment);
    return commentJson(viewer, comment);
}

// Only the comment's author may delete it; the owner of the post gets notYours for other people's
// comments.
CommunityStore::Removal CommunityStore::deleteComment(const std::string& viewer, const std::string& commentID) {
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(comments_.begin(), comments_.end(),
                                    [&](const Comment& comment) { return comment.id == commentID; });
    if (found == comments_.end()) return Removal::notFound;
    if (found->authorID != viewer) return Removal::notYours;
    comments_.erase(found);
    return Removal::done;
}

void CommunityStore::setBlocked(const std::string& viewer, const std::string& authorID, bool blocked) {
    std::lock_guard lock(mutex_);
    if (blocked) {
        blocked_[viewer].insert(authorID);
    } else {
        // May leave an empty set behind for the viewer, which visible() and blocked() treat like
        // no entry.
        blocked_[viewer].erase(authorID);
    }
}

std::vector<json::Json> CommunityStore::blocked(const std::string& viewer) const {
    std::lock_guard lock(mutex_);
    std::vector<json::Json> out;
    if (const auto found = blocked_.find(viewer); found != blocked_.end()) {
        for (const auto& author : found->second) out.push_back(authorJson(author));
    }
    return out;
}

// Keeps just a count; the arguments are unnamed because nothing of them is stored.
void CommunityStore::report(const std::string&, const std::string&, const std::string&, const std::string&) {
    std::lock_guard lock(mutex_);
    ++reports_;
}

// Calling it for an unknown or already forgotten account changes nothing. The user name becomes
// free again, since ensureProfile and updateProfile look only at the profiles that remain.
void CommunityStore::forget(const std::string& accountID) {
    std::lock_guard lock(mutex_);
    std::erase_if(posts_, [&](const Post& post) { return post.authorID == accountID; });
    std::erase_if(comments_, [&](const Comment& comment) { return comment.authorID == accountID; });
    for (auto& post : posts_) post.likedBy.erase(accountID);
    if (const auto found = profiles_.find(accountID); found != profiles_.end()) {
        // The picture must go before the profile, which holds the only link to its id.
        if (found->second.avatar) avatars_.erase(*found->second.avatar);
        profiles_.erase(found);
    }
    blocked_.erase(accountID);
}

std::size_t CommunityStore::postCount() const {
    std::lock_guard lock(mutex_);
    return posts_.size();
}

}  // namespace qm::devservice
