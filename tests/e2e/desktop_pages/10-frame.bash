# The frame: every page of the sidebar can be shown and its host holds it; it fits the window in
# both languages, at the window's first size and at its smallest; a picture of each.

flow_frame() {
  local lang id pages
  pages=$(sidebar_pages)
  [ "$(echo "$pages" | tr '\n' ' ')" = "scan process applications cache uninstaller history settings " ] ||
    fail "the sidebar of the full build: $pages"
  for lang in en zh-CN; do
    set_language "$lang"
    [ "$(page_language)" = "$lang" ] || fail "the page is not in $lang"
    for id in $pages; do
      show_page "$id"
      wait_until "the host of $id holds its page" \
        "return !!document.querySelector('[data-page-host=\"' + args[0] + '\"] > [data-page=\"' + args[0] + '\"]');" "$id"
      screenshot_sizes "$id"
    done
  done
  set_language auto
}
