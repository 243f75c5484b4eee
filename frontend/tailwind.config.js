/** @type {import('tailwindcss').Config} */
// The utility palette resolves to the theme's custom properties.
const v = (name) => `var(--${name})`;
export default {
  content: ['./src/**/*.{html,js,svelte,ts}'],
  theme: {
    extend: {
      colors: {
        background: v('app-canvas'),
        foreground: v('text-primary'),
        card: { DEFAULT: v('surface'), foreground: v('text-primary') },
        popover: { DEFAULT: v('surface-raised'), foreground: v('text-primary') },
        primary: { DEFAULT: v('action-primary-background'), foreground: v('action-primary-text') },
        secondary: { DEFAULT: v('control'), foreground: v('text-primary') },
        muted: { DEFAULT: v('surface-raised'), foreground: v('text-muted') },
        accent: { DEFAULT: v('control-hover'), foreground: v('text-strong') },
        destructive: { DEFAULT: v('status-danger-background'), foreground: v('status-danger-text') },
        input: v('border-strong'),
        ring: v('focus-ring'),
        border: v('border'),
        chart: {
          1: v('status-info'),
          2: v('status-success'),
          3: v('status-warning'),
          4: v('navigation-active'),
          5: v('status-danger')
        },
        sidebar: {
          DEFAULT: v('surface'),
          foreground: v('text-primary'),
          primary: v('action-primary-background'),
          'primary-foreground': v('action-primary-text'),
          accent: v('control-hover'),
          'accent-foreground': v('text-strong'),
          border: v('border'),
          ring: v('focus-ring')
        }
      },
      borderRadius: { DEFAULT: v('radius'), control: v('radius-control'), menu: v('radius-menu'), surface: v('radius-surface') },
      fontFamily: { sans: v('font-sans') }
    }
  },
  plugins: []
};
