import { Cpu, HardDrive, ShieldCheck } from 'lucide-preact';
import { AppMark } from '../../components/AppMark';
import { useI18n } from '../../i18n';

/** The first screen of a new user; the start button leaves it for good. */
export function Welcome({ onStart }: { onStart: () => void }) {
  const { t } = useI18n();
  const tiles = [
    { icon: Cpu, title: t('welcome.featureProcessTitle'), desc: t('welcome.featureProcessDesc') },
    { icon: HardDrive, title: t('welcome.featureCacheTitle'), desc: t('welcome.featureCacheDesc') },
    { icon: ShieldCheck, title: t('welcome.featureSafetyTitle'), desc: t('welcome.featureSafetyDesc') },
  ];
  return (
    <div class="welcome">
      <AppMark size={48} />
      <h2 class="welcome-title">{t('welcome.title')}</h2>
      <p class="welcome-subtitle">{t('welcome.subtitle')}</p>
      <ul class="welcome-features">
        {tiles.map(({ icon: Icon, title, desc }) => (
          <li key={title} class="welcome-feature">
            <Icon size={20} aria-hidden="true" />
            <h3>{title}</h3>
            <p>{desc}</p>
          </li>
        ))}
      </ul>
      <button type="button" class="btn btn-primary welcome-start" onClick={onStart}>
        {t('welcome.cta')}
      </button>
      <p class="welcome-footer">{t('welcome.footer')}</p>
    </div>
  );
}
