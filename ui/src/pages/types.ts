/** What the frame hands every page. Pages stay mounted while hidden, so their state and work go on. */
export interface PageProps {
  /** Whether the page is the one shown. */
  active: boolean;
}
