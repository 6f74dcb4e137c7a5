/** The full-window glow and ring shown after a successful termination or clean-up. */
export function SuccessFlash({ visible }: { visible: boolean }) {
  if (!visible) return null;
  return (
    <div class="success-flash" aria-hidden="true">
      <div class="success-flash-glow" />
      <div class="success-flash-ring" />
    </div>
  );
}
