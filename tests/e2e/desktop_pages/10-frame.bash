# The frame: every page of the sidebar can be shown, its host is there and it fits the window, in
# both languages, at the window's first size and at its smallest; a picture of each.

flow_frame() {
  local lang size id pages
  pages=$(sidebar_pages)
  [ "$(echo "$pages" | tr '\n' ' ')" = "scan process applications cache uninstaller history settings " ] ||
    fail "the sidebar of the full build: $pages"
  for lang in en zh-CN; do
    set_language "$lang"
    [ "$(page_language)" = "$lang" ] || fail "the page is not in $lang"
    for size in "900 600" "800 540"; do
      set_size $size
      for id in $pages; do
        show_page "$id"
        wait_until "the host of $id holds its page" \
          "return !!document.querySelector('[data-page-host=\"' + args[0] + '\"] > [data-page=\"' + args[0] + '\"]');" "$id"
        no_horizontal_overflow "$id in $lang at ${size/ /×}"
        screenshot "$id-$lang-${size/ /x}"
      done
    done
  done
  set_size 900 600
  set_language auto
}
