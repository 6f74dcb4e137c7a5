/** What the frame hands every page. Pages stay mounted while hidden. */
export interface PageProps {
  /** Whether the page is the one shown. */
  active: boolean;
}
