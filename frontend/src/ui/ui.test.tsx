import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { createRef } from 'react';
import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { Button, Field, Input, Select, Textarea } from '.';

function tokenBlock(css: string, selector: string): Map<string, string> {
  const start = css.indexOf(selector + ' {');
  const body = css.slice(start + selector.length + 2, css.indexOf('\n}', start));
  const out = new Map<string, string>();
  for (const m of body.matchAll(/^\s*(--[\w-]+):\s*([^;]+);/gm)) out.set(m[1], m[2].trim());
  return out;
}

describe('design tokens', () => {
  const css = readFileSync(resolve(import.meta.dirname, '../styles/app.css'), 'utf8');
  const dark = tokenBlock(css, ':root');
  const light = tokenBlock(css, ':root[data-theme="light"]');

  it('light replaces exactly the colours of the light column', () => {
    expect([...light.keys()].sort()).toEqual(
      ['--bg', '--bg-2', '--glass', '--glass-rgb', '--ink', '--mute', '--dim', '--accent', '--accent-ink', '--line', '--ov-halo'].sort(),
    );
    expect(Object.fromEntries(light)).toMatchObject({
      '--bg': '#f6f7f9',
      '--bg-2': '#fff',
      '--glass': '#fafafcc7',
      '--glass-rgb': '250 250 252',
      '--ink': '#0c1017',
      '--mute': '#5b6370',
      '--dim': '#8b93a1',
      '--accent': '#1fa97a',
      '--accent-ink': '#fff',
      '--line': '#0c10171a',
    });
  });

  it('dark holds every token with its value', () => {
    expect(Object.fromEntries(dark)).toMatchObject({
      '--bg': '#0c1017',
      '--bg-2': '#121824',
      '--glass': '#121720bd',
      '--glass-blur': 'blur(18px) saturate(140%)',
      '--glass-rgb': '18 23 32',
      '--ink': '#eceef2',
      '--mute': '#8b93a1',
      '--dim': '#7d8594',
      '--accent': '#7ce0b3',
      '--accent-ink': '#06110c',
      '--self': '#8ab4f8',
      '--warn': '#fdd663',
      '--error': '#f28b82',
      '--line': '#ffffff14',
      '--r-panel': '14px',
      '--r-btn': '12px',
      '--r-chip': '999px',
      '--motion': '0.15s',
      '--pulse': '1.6s',
      '--ov-fs': '15px',
      '--ov-alpha': '0.85',
    });
    expect(dark.get('--font-ui')).toMatch(/^"Manrope", system-ui, -apple-system,.* sans-serif$/);
    expect(dark.get('--font-mono')).toMatch(/^"JetBrains Mono", ui-monospace, SFMono-Regular,.* monospace$/);
  });

  it('imports the web fonts before the utility layer', () => {
    expect(css.indexOf('@import url("https://fonts.googleapis.com')).toBeLessThan(css.indexOf('@import "tailwindcss"'));
  });
});

describe('Button', () => {
  it('is a button of type "button" by default, forwards its ref and properties', () => {
    const ref = createRef<HTMLButtonElement>();
    const onClick = vi.fn();
    render(
      <Button ref={ref} data-x="1" className="mine" onClick={onClick}>
        Go
      </Button>,
    );
    const b = screen.getByRole('button', { name: 'Go' });
    expect(b).toHaveAttribute('type', 'button');
    expect(b).toHaveAttribute('data-x', '1');
    expect(b.className.endsWith('mine')).toBe(true);
    expect(ref.current).toBe(b);
  });

  it('large uses the panel radius, not the button radius; pulse adds a hidden dot', () => {
    render(
      <Button size="lg" pulse>
        Start
      </Button>,
    );
    const b = screen.getByRole('button', { name: 'Start' });
    expect(b.className).toContain('rounded-panel');
    expect(b.className).not.toContain('rounded-btn');
    expect(b.querySelector('[aria-hidden="true"].pulse')).not.toBeNull();
  });
});

describe('Field', () => {
  it('shows the error instead of the hint, bound to its control', () => {
    render(
      <Field label="Email" htmlFor="e" hint="We never share it" error="Enter a valid email.">
        <Input id="e" invalid />
      </Field>,
    );
    expect(screen.getByRole('alert')).toHaveTextContent('Enter a valid email.');
    expect(screen.queryByText('We never share it')).toBeNull();
    expect(screen.getByLabelText('Email')).toHaveAttribute('aria-invalid', 'true');
  });

  it('shows the hint without an error', () => {
    render(
      <Field label="Notes" htmlFor="n" hint="Optional">
        <Textarea id="n" />
      </Field>,
    );
    expect(screen.getByText('Optional')).toBeInTheDocument();
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('Select', () => {
  it('hands the chosen value to onChange; a disabled option cannot be chosen', async () => {
    const onChange = vi.fn();
    render(
      <Select
        aria-label="Lang"
        value="en"
        onChange={onChange}
        options={[
          { value: 'en', label: 'English' },
          { value: 'ru', label: 'Russian' },
          { value: 'de', label: 'German', disabled: true },
        ]}
      />,
    );
    const select = screen.getByRole('combobox', { name: 'Lang' });
    await userEvent.selectOptions(select, 'ru');
    expect(onChange).toHaveBeenLastCalledWith('ru');
    onChange.mockClear();
    await userEvent.selectOptions(select, 'de').catch(() => undefined);
    expect(onChange).not.toHaveBeenCalled();
  });
});
