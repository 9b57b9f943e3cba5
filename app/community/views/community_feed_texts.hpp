// The feed screen's fixed texts.
#pragma once

namespace qm::CommunityFeedTexts {

// Plain constants without logic, shared by every file that includes them through inline constexpr.
// They are bare character pointers, so == between two of them compares addresses; comparing
// wording takes a string view or a QString.
inline constexpr const char* feedTab = "Котики";
inline constexpr const char* searchTab = "Поиск";
inline constexpr const char* likedTab = "Любимые";
inline constexpr const char* mineTab = "Мои";

// Headings are kept apart from the tab labels, so either can be reworded alone: the tab reads
// "Любимые" while its heading reads "Твои любимые".
inline constexpr const char* likedTitle = "Твои любимые";
inline constexpr const char* mineTitle = "Мои котики";
inline constexpr const char* feedTitle = "Порция мурчания";
inline constexpr const char* headerSubtitle = "Котики, которыми хочется делиться.";

inline constexpr const char* searchPlaceholder = "Котик или настроение";
inline constexpr const char* searchLabel = "Поиск котиков";
inline constexpr const char* recovering = "Возвращаем связь. Котики уже рядом.";
inline constexpr const char* retry = "Повторить";
// The ellipsis here is the single character "…", not three dots, which matters to an exact text
// comparison.
inline constexpr const char* loadingPosts = "Зовём котиков…";
inline constexpr const char* refreshingPosts = "Обновляем котиков…";
inline constexpr const char* more = "Ещё котиков";
inline constexpr const char* refreshFeed = "Обновить ленту";
inline constexpr const char* newPost = "Добавить котика";

// Three empty titles share two subtitles: the liked list has its own, while the user's own posts
// have none.
inline constexpr const char* mineEmptyTitle = "Познакомим всех с твоим котиком?";
inline constexpr const char* likedEmptyTitle = "Сердечко пока свободно";
inline constexpr const char* emptyTitle = "Здесь пока тихо";
inline constexpr const char* likedEmptySubtitle = "Нажми сердечко под фотографией.";
inline constexpr const char* emptySubtitle = "Добавь фотографию или загляни чуть позже.";

inline constexpr const char* deleteTitle = "Удалить публикацию?";
inline constexpr const char* deleteButton = "Удалить";

// The beginning of the text a community request fails with when no entry
// point answered: the one failure the feed retries by itself.
inline constexpr const char* noEndpointPrefix = "Котики пока не могут связаться";

}  // namespace qm::CommunityFeedTexts
